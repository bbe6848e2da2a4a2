/*
 * Runs the hand-over on a detached thread that owns the moved reply and resolves it afterwards,
 * while the coroutine ends at once.
 */
#include <thread>

#include <nlohmann/json.hpp>

#include "api/update_app.hpp"
#include "shell/invoke.hpp"

namespace vantrel_iphone_lib::api::update_app {

boost::asio::awaitable<void> on_start_updater(shell::Invoke call) {
  std::thread([reply = std::move(call.reply)]() mutable {
    start_updater();
    reply.resolve(nullptr);
  }).detach();
  co_return;
}

}  // namespace vantrel_iphone_lib::api::update_app
