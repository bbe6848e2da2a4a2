#pragma once
// The program's own page, compiled in from web/dist (empty when the page was not built).

#include "context/embedded_asset.hpp"

namespace vantrel_iphone_lib::context {

const EmbeddedAssetSet& page_assets();

}  // namespace vantrel_iphone_lib::context
