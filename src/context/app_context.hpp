#pragma once
// The application context: everything the shell is started with, fixed at build time.
//
//   auto ctx = build_app_context();          // settings, permissions, the page's assets
//   ctx.settings.windows.front()             // the main window's record

#include "context/app_settings.hpp"
#include "context/asset_table.hpp"
#include "context/permissions.hpp"

namespace vantrel_iphone_lib::context {

struct AppContext {
  AppSettings settings;
  PermissionTable permissions;
  AssetTable assets;
  // Content-security sources of the page's scripts ("'sha256-…'"); a map from document to its
  // inline scripts' digests would sit beside it and is empty for this page.
  std::vector<std::string_view> script_hashes;
};

// Builds the context with the page's assets as compiled into the program. When the page was not
// built, its asset table is empty (and this is logged).
AppContext build_app_context();

// The same with another asset table (tests serve their own pages).
AppContext build_app_context(const EmbeddedAssetSet& assets);

}  // namespace vantrel_iphone_lib::context
