/*
 * Picks the coroutine that answers a matched action and holds what the handlers share. The caller
 * gets a function pointer, awaits it with one ActionCall, and afterwards finds the outcome in the
 * call's reply, so a handler reports a failure by setting the response, not by returning an error.
 * A request's data stays raw JSON until a handler asks for it as Data; if it does not read, the
 * detail goes to the log and the client gets a fixed text.
 */
#include "open_api/dispatch.hpp"

#include <charconv>

#include "open_api/relay.hpp"
#include "open_api/service.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::open_api {

namespace asio = boost::asio;
using connection::kLogTarget;

// Only looks the handler up: its coroutine starts when the caller awaits it. The switch has no
// default label, so a value outside the listed cases drops to unknown_action and the result is
// never null.
ActionHandler action_handler(Action action) {
  switch (action) {
    case Action::web_conn_request: return &on_web_conn_request;
    case Action::real_time_preview: return &relay::on_real_time_preview;
    case Action::list: return &relay::on_list;
    case Action::updatedevices: return &relay::on_updatedevices;
    case Action::screen: return &service::on_screen;
    case Action::screenfile: return &service::on_screenfile;
    case Action::pointerevent: return &relay::on_pointerevent;
    case Action::pushevent: return &relay::on_pushevent;
    case Action::uploadfile: return &service::on_uploadfile;
    case Action::applist: return &service::on_applist;
    case Action::installapp: return &service::on_installapp;
    case Action::uninstallapp: return &service::on_uninstallapp;
    case Action::startapp: return &service::on_startapp;
    case Action::stopapp: return &service::on_stopapp;
    case Action::inputtext: return &relay::on_inputtext;
    case Action::gettags: return &relay::on_gettags;
    case Action::addtag: return &relay::on_addtag;
    case Action::removetag: return &relay::on_removetag;
    case Action::updatetag: return &relay::on_updatetag;
    case Action::addtagdevice: return &relay::on_addtagdevice;
    case Action::removetagdevice: return &relay::on_removetagdevice;
    case Action::actiontasks: return &relay::on_actiontasks;
    case Action::actioncreate: return &relay::on_actioncreate;
    case Action::actionremove: return &relay::on_actionremove;
    case Action::autojstasks: return &relay::on_autojstasks;
    case Action::autojscreate: return &relay::on_autojscreate;
    case Action::autojsremove: return &relay::on_autojsremove;
    case Action::getglobalclipboard: return &relay::on_getglobalclipboard;
  }
  return &unknown_action;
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
  // Relays take their `to` from the page's connection id held by the api, so this is what directs
  // them to this connection.
  call.api.set_web_connection(id);
  VLOG_DEBUG(kLogTarget, "web_conn_request: web websocket connected {} .. ", id);
  // The reply arrives prepared as a success, so only its message changes.
  call.reply.response.message = "通道已开启";
  call.became_page = true;
}

asio::awaitable<void> unknown_action(ActionCall& call) {
  call.reply.response = WsResponse::fail("无效的action");
  co_return;
}

// With `required` false an empty result has two meanings; the caller tells them apart by whether
// call.request.data is set.
std::optional<Data> read_request_data(ActionCall& call, bool required) {
  if (!call.request.data) {
    if (required) call.reply.response = WsResponse::fail("请求参数不能为空");
    return std::nullopt;
  }
  auto data = read_data(*call.request.data);
  if (!data) {
    VLOG_DEBUG(kLogTarget, "request data does not read: {}", data.error().message);
    call.reply.response = WsResponse::fail("请求参数错误");
    return std::nullopt;
  }
  return std::move(*data);
}

}  // namespace vantrel_iphone_lib::open_api
