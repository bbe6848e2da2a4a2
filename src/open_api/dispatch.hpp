#pragma once
// What a client's request runs once the reader has matched its action (open_api/actions.hpp):
// one handler per action. A handler sets the reply's response (and, for a relay to the page, the
// reply's addressing) and returns; the reader then sends the reply.
//
// Writing an action: a coroutine taking the call, and its case in action_handler():
//
//   asio::awaitable<void> on_list(ActionCall& call);       // in the action's own module
//   case Action::list: return &relay::on_list;              // dispatch.cpp
//
// The page relay is in relay.hpp, the device actions in service.hpp.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "open_api/actions.hpp"
#include "open_api/connection.hpp"
#include "open_api/records.hpp"

namespace vantrel_iphone_lib::open_api {

struct ActionCall {
  connection::OpenApi api;
  const std::string& id;    // the asking connection
  Action action;
  const WsRequest& request;  // as read; its action as the client sent it
  ToResult& reply;           // prepared: success, addressed back to the asking connection
  // The connection's handshake carried one of the page's own origins.
  bool page_origin = false;
  // Set by "web_conn_request": from now on the connection's messages are the page's answers.
  bool became_page = false;
};

using ActionHandler = boost::asio::awaitable<void> (*)(ActionCall& call);

ActionHandler action_handler(Action action);

// "web_conn_request": the page announces its connection. Counted only from a connection that
// opened from the page's origin; from a script it is refused like an unknown action.
boost::asio::awaitable<void> on_web_conn_request(ActionCall& call);

// The request's data read as Data, for the handlers that take it. None, with the reply set to
// the failure, when it is absent and `required` ("请求参数不能为空") or does not read
// ("请求参数错误"); none with the reply untouched when it is absent and optional.
std::optional<Data> read_request_data(ActionCall& call, bool required);

// For a value outside the action list: 10001 "无效的action", as for a name that matches none.
boost::asio::awaitable<void> unknown_action(ActionCall& call);

}  // namespace vantrel_iphone_lib::open_api
