#include "open_api/dispatch.hpp"

#include <charconv>

#include <fmt/format.h>

#include "utils/log.hpp"

namespace vantrel_iphone_lib::open_api {

namespace asio = boost::asio;
using connection::kLogTarget;

ActionHandler action_handler(Action action) {
  switch (action) {
    case Action::web_conn_request: return &on_web_conn_request;
    // The page relay and the device actions.
    case Action::real_time_preview:
    case Action::list:
    case Action::updatedevices:
    case Action::screen:
    case Action::screenfile:
    case Action::pointerevent:
    case Action::pushevent:
    case Action::uploadfile:
    case Action::applist:
    case Action::installapp:
    case Action::uninstallapp:
    case Action::startapp:
    case Action::stopapp:
    case Action::inputtext:
    case Action::gettags:
    case Action::addtag:
    case Action::removetag:
    case Action::updatetag:
    case Action::addtagdevice:
    case Action::removetagdevice:
    case Action::actiontasks:
    case Action::actioncreate:
    case Action::actionremove:
    case Action::autojstasks:
    case Action::autojscreate:
    case Action::autojsremove:
    case Action::getglobalclipboard: return &not_available_yet;
  }
  return &not_available_yet;
}

asio::awaitable<void> on_web_conn_request(ActionCall& call) {
  if (!call.page_origin) {
    // Only a page of the program's own origin can be the page: a script that claimed it would
    // receive what other clients ask of the page.
    VLOG_WARN(kLogTarget, "web_conn_request refused: connection {} did not open from the page's origin", call.id);
    call.reply.response = WsResponse::fail("无效的action");
    co_return;
  }
  std::uint64_t id = 0;
  std::from_chars(call.id.data(), call.id.data() + call.id.size(), id);  // ids are decimal digits
  call.api.set_web_connection(id);
  VLOG_DEBUG(kLogTarget, "web_conn_request: web websocket connected {} .. ", id);
  call.reply.response.message = "通道已开启";
  call.became_page = true;
}

asio::awaitable<void> not_available_yet(ActionCall& call) {
  call.reply.response = WsResponse::fail(fmt::format("action {} is not available yet", action_info(call.action).name));
  co_return;
}

}  // namespace vantrel_iphone_lib::open_api
