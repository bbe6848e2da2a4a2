#pragma once
// The script every face puts into its page before any page script runs. It defines the page's
// global shell object `window.__VANTREL__` (command calls, events, application information and
// one sub-object per granted module: `sql`, `fs`, `clipboardManager`, …) and `window.invoke`.
//
// A call resolves with the reply's JSON value or rejects with the error's JSON value (error texts
// arrive as strings). Events reach listeners as {event, payload}:
//   const unlisten = window.__VANTREL__.event.listen("action_stop", (e) => …);

#include <string>

#include "context/app_context.hpp"

namespace vantrel_iphone_lib::shell {

struct BridgeTransport {
  enum class Kind { WebKit, WebSocket };
  Kind kind = Kind::WebKit;
  // WebKit: the script message handler's name and the per-run token every message carries.
  std::string handler;
  std::string token;
  // WebSocket: the address to connect to; empty means "/__vantrel/ws" on the page's own host.
  std::string url;
};

// The bridge script for a page shown in the window with this label.
std::string bridge_script(const context::AppContext& context, const std::string& window_label,
                          const BridgeTransport& transport);

// The name of the function faces call to hand an event to the page:
//   <kEventDispatcher>(<name as JSON string>, <payload JSON>)
inline constexpr const char* kEventDispatcher = "window.__VANTREL_DISPATCH__";

// The script that hands one event to the page.
std::string event_script(const std::string& name, const std::string& payload_json);

// A random token of 32 hex digits, for a face's per-run secret.
std::string random_token();

}  // namespace vantrel_iphone_lib::shell
