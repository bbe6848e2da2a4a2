/*
 * Gathers the settings, permissions and page assets into the one context the shell starts with;
 * the asset table comes before the script hashes, which are read from it.
 */
#include "context/app_context.hpp"

#include "context/page_assets.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::context {

AppContext build_app_context(const EmbeddedAssetSet& assets) {
  AppContext ctx;
  ctx.settings = app_settings();
  ctx.permissions = main_window_permissions();
  ctx.assets = AssetTable(assets);
  ctx.script_hashes = ctx.assets.script_hashes();
  return ctx;
}

AppContext build_app_context() {
  AppContext ctx = build_app_context(page_assets());
  // An empty table is only logged, so the caller still gets a context.
  if (ctx.assets.empty())
    VLOG_ERROR("vantrel_iphone_lib::context",
               "the page's asset table is empty: the page (web/dist) was not built into this "
               "program");
  return ctx;
}

}  // namespace vantrel_iphone_lib::context
