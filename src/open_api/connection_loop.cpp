// The reader of one connection: every message it receives, one at a time and in arrival order,
// becomes text, is handled as a client's request or (once the connection announced itself as the
// page) as the page's answer, and is answered through open_api_send_message.
#include <optional>

#include "open_api/detail/connection_state.hpp"
#include "open_api/dispatch.hpp"
#include "utils/log.hpp"
#include "utils/str_util.hpp"

namespace vantrel_iphone_lib::open_api::connection {

namespace asio = boost::asio;

namespace {

// The message's text: a text message as it is; a binary, ping or pong payload read as UTF-8; a
// close frame's reason. None when the payload is not UTF-8 (the message is skipped).
std::optional<std::string_view> message_text(const net::WsMessage& message) {
  if (message.kind == net::WsMessage::Kind::data && message.text) return message.data;  // checked on arrival
  if (!utils::str_util::is_valid_utf8(message.data)) return std::nullopt;
  return message.data;
}

// The reply every handled message gets unless its handler says otherwise: success, back to the
// connection itself.
ToResult prepared_reply(const std::string& id) {
  ToResult reply;
  reply.from = id;
  reply.to = id;
  reply.is_recv = false;
  reply.is_from = true;
  reply.response = WsResponse::success();
  return reply;
}

// The page's answer to a request relayed to it goes back to the client that asked.
asio::awaitable<void> handle_page_answer(OpenApi& api, const std::string& id, std::string_view text) {
  VLOG_DEBUG(kLogTarget, "open api 页面ws消息...");
  auto reply = prepared_reply(id);
  auto answer = parse_to_result(text);
  if (answer) {
    if (answer->is_from) co_return;
    reply.from = answer->from;
    reply.to = answer->from;
    reply.request = std::move(answer->request);
    reply.response = std::move(answer->response);
  }
  co_await api.open_api_send_message(std::move(reply), id);
}

// A client's request: read, matched to its action, checked, handled, answered. Returns whether
// the connection has become the page's.
asio::awaitable<bool> handle_request(OpenApi& api, const std::string& id, std::string_view text, bool page_origin) {
  auto reply = prepared_reply(id);
  auto request = parse_ws_request(text);
  if (!request) {
    reply.response = WsResponse::fail("无效的请求参数");
    co_await api.open_api_send_message(std::move(reply), id);
    co_return false;
  }
  VLOG_DEBUG(kLogTarget, "web_conn_request txt: WsRequest {}", request->debug());
  bool became_page = false;
  auto action = match_action(request->action);
  if (!action) {
    reply.response = WsResponse::fail("无效的action");
  } else if (action_info(*action).needs_devices && request->devices.empty()) {
    reply.response = WsResponse::fail("设备不能为空");
  } else {
    ActionCall call{api, id, *action, *request, reply, page_origin};
    co_await action_handler(*action)(call);
    became_page = call.became_page;
  }
  co_await api.open_api_send_message(std::move(reply), id);
  co_return became_page;
}

void end_connection(OpenApi::State& s, const std::string& id) {
  VLOG_DEBUG(kLogTarget, "===== OpenApi {} WebSocket Closed! =====", id);
  std::shared_ptr<Outbox> removed;  // let go outside the lock: its end wakes the writer
  {
    std::lock_guard lock(s.registry_mutex);
    if (auto it = s.channels.find(id); it != s.channels.end()) {
      removed = std::move(it->second);
      s.channels.erase(it);
    }
  }
  if (removed)
    VLOG_DEBUG(kLogTarget, "channel {} is removed", ConnectionId{id}.debug());
  else
    VLOG_ERROR(kLogTarget, "remove channel {} is not found", ConnectionId{id}.debug());
}

}  // namespace

asio::awaitable<void> open_api_connection_loop(OpenApi api, std::string id, std::shared_ptr<net::WebSocket> ws,
                                               bool page_origin) {
  bool page = false;
  for (;;) {
    // The end of the stream and a broken connection end it alike; neither is logged.
    auto message = co_await ws->read();
    if (!message || !*message) break;
    if (auto text = message_text(**message)) {
      VLOG_DEBUG(kLogTarget, "receive websocket request, text:{}", *text);
      if (page)
        co_await handle_page_answer(api, id, *text);
      else
        page = co_await handle_request(api, id, *text, page_origin);
    }
    if (api.state()->stop_flag.load()) {
      VLOG_ERROR(kLogTarget, "=====> receive websocket request is closed!");
      break;
    }
  }
  end_connection(*api.state(), id);
}

}  // namespace vantrel_iphone_lib::open_api::connection
