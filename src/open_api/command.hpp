#pragma once
// The page's Open API commands. None takes arguments.
//
//   open_api_ws_connect      → null; rejects with "openapi.portError" when the port cannot be bound
//   open_api_ws_closed       → null; new connections are refused, open ones end after their next message
//   stop_open_api_listener   → null; the listener closes, open connections go on
//   get_open_api_port        → the port the listener uses (or will use once opened)

#include <boost/asio/awaitable.hpp>

#include "shell/invoke.hpp"

namespace vantrel_iphone_lib::open_api::command {

boost::asio::awaitable<void> on_open_api_ws_connect(shell::Invoke call);
boost::asio::awaitable<void> on_open_api_ws_closed(shell::Invoke call);
boost::asio::awaitable<void> on_stop_open_api_listener(shell::Invoke call);
boost::asio::awaitable<void> on_get_open_api_port(shell::Invoke call);

}  // namespace vantrel_iphone_lib::open_api::command
