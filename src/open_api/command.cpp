#include "open_api/command.hpp"

#include "app/command_args.hpp"
#include "open_api/connection.hpp"

namespace vantrel_iphone_lib::open_api::command {

namespace asio = boost::asio;

asio::awaitable<void> on_open_api_ws_connect(shell::Invoke call) {
  auto started = connection::program_open_api().open_api_ws_connect();
  if (started)
    app::resolve_null(call.reply);
  else
    call.reply.reject_text(started.error().message);
  co_return;
}

asio::awaitable<void> on_open_api_ws_closed(shell::Invoke call) {
  connection::program_open_api().open_api_ws_closed();
  app::resolve_null(call.reply);
  co_return;
}

asio::awaitable<void> on_get_open_api_port(shell::Invoke call) {
  // The page's bridge dials this port; it differs from the usual one when the environment moves
  // the listener (several programs on one machine, tests).
  auto& api = connection::program_open_api();
  app::resolve_uint(call.reply, api.port().value_or(api.settings().port));
  co_return;
}

asio::awaitable<void> on_stop_open_api_listener(shell::Invoke call) {
  co_await connection::program_open_api().stop_open_api_listener();
  app::resolve_null(call.reply);
}

}  // namespace vantrel_iphone_lib::open_api::command
