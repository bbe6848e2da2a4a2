/*
 * Routes a page call to its handler by comparing the command name with the table's rows in order,
 * then starts that handler as a separate task. The shell's thread pool is started on the first
 * call that matches, so an unknown name does not start it. Control returns to the caller once the
 * task is spawned, and the handler answers later through the call it now owns.
 */
#include "app/dispatcher.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/command_args.hpp"
#include "utils/runtime.hpp"

namespace vantrel_iphone_lib::app {

namespace {

constexpr const char* kLog = "vantrel_iphone_lib::app::dispatcher";

// Calls arriving together on several threads start the pool once, and the later ones wait until
// that start is done. The running test covers a pool that was already started elsewhere.
// hardware_concurrency may return 0 when the count is unknown, so the maximum gives 2 threads for
// 0 or 1 and 8 for 8.
runtime::ThreadPoolContext& shell_runtime() {
  static std::once_flag started;
  auto& rt = runtime::shell();
  std::call_once(started, [&rt] {
    if (!rt.running()) rt.start(std::max(2u, std::thread::hardware_concurrency()));
  });
  return rt;
}

}  // namespace

bool invoke_handler(shell::Invoke& call) {
  // This view refers to text inside the call, so it must not be used once the call has been moved
  // into the handler.
  const std::string_view name = call.command;
  auto table = command_table();
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const Command& c) { return c.name == name; });
  if (it == table.end()) return false;
  auto& rt = shell_runtime();
  // The task's name is copied from the table row, not from the call, so it does not depend on the
  // call that is moved away in the next statement.
  std::string task_name(it->name);
  // True means the handler was started, not that it succeeded; its outcome reaches the page only
  // through the reply.
  runtime::spawn(rt.executor(), it->handler(std::move(call)), std::move(task_name), kLog);
  return true;
}

}  // namespace vantrel_iphone_lib::app
