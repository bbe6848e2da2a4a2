#pragma once
// The built-in brand table: the only brand codes the program accepts, with their display names.

#include <map>
#include <string>
#include <string_view>

namespace vantrel_iphone_lib::config {

// Built on first use, never changed.
const std::map<std::string, std::string, std::less<>>& brand_table();

// The display name of a code (exact, case-sensitive), or "" when the code is not in the table.
std::string brand_name(std::string_view brand_code);

}  // namespace vantrel_iphone_lib::config
