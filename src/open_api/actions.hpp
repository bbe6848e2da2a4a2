#pragma once
// The actions an Open API client can ask for, in the order their names are compared, and the
// match of a client's action text against them.
//
//   auto action = open_api::match_action("List");   // Action::list
//   if (action && action_info(*action).needs_devices && request.devices.empty()) ...

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel_iphone_lib::open_api {

enum class Action : std::uint8_t {
  web_conn_request,
  real_time_preview,
  list,
  updatedevices,
  screen,
  screenfile,
  pointerevent,
  pushevent,
  uploadfile,
  applist,
  installapp,
  uninstallapp,
  startapp,
  stopapp,
  inputtext,
  gettags,
  addtag,
  removetag,
  updatetag,
  addtagdevice,
  removetagdevice,
  actiontasks,
  actioncreate,
  actionremove,
  autojstasks,
  autojscreate,
  autojsremove,
  getglobalclipboard,
};

struct ActionInfo {
  Action action;
  std::string_view name;
  bool needs_devices;  // a request with an empty `devices` is refused
};

inline constexpr std::array<ActionInfo, 28> kActions = {{
    {Action::web_conn_request, "web_conn_request", false},
    {Action::real_time_preview, "real_time_preview", false},
    {Action::list, "list", false},
    {Action::updatedevices, "updatedevices", true},
    {Action::screen, "screen", true},
    {Action::screenfile, "screenfile", true},
    {Action::pointerevent, "pointerevent", true},
    {Action::pushevent, "pushevent", true},
    {Action::uploadfile, "uploadfile", true},
    {Action::applist, "applist", true},
    {Action::installapp, "installapp", true},
    {Action::uninstallapp, "uninstallapp", true},
    {Action::startapp, "startapp", true},
    {Action::stopapp, "stopapp", true},
    {Action::inputtext, "inputtext", true},
    {Action::gettags, "gettags", false},
    {Action::addtag, "addtag", false},
    {Action::removetag, "removetag", false},
    {Action::updatetag, "updatetag", false},
    {Action::addtagdevice, "addtagdevice", true},
    {Action::removetagdevice, "removetagdevice", true},
    {Action::actiontasks, "actiontasks", false},
    {Action::actioncreate, "actioncreate", true},
    {Action::actionremove, "actionremove", true},
    {Action::autojstasks, "autojstasks", false},
    {Action::autojscreate, "autojscreate", true},
    {Action::autojsremove, "autojsremove", true},
    {Action::getglobalclipboard, "getglobalclipboard", true},
}};

inline constexpr const ActionInfo& action_info(Action action) {
  return kActions[static_cast<std::size_t>(action)];
}

// The text lower-cased as far as it can match a name: full Unicode lower-casing turns only A-Z
// and the Kelvin sign (U+212A) into the letters the names are made of; every other character
// stays what it is, and no name holds one. No trimming.
std::string lower_case_action(std::string_view sent);

// The action whose name equals the lower-cased text, byte for byte; none for any other text.
std::optional<Action> match_action(std::string_view sent);

}  // namespace vantrel_iphone_lib::open_api
