/*
 * Turns the platform layer's process queries into plain answers: a result that does not hold,
 * which means the process list could not be read, goes to fatal before its value is used, so
 * callers see no error case.
 */
#include "utils/sys_util.hpp"

#include "platform/process.hpp"
#include "utils/fatal.hpp"

namespace vantrel_iphone_lib::utils::sys_util {

bool is_process_running(std::string_view image_name) {
  auto running = platform::is_process_running(image_name, platform::Owner::this_user);
  if (!running) fatal("无法执行命令");
  return *running;
}

bool is_foreign_process_running(std::string_view image_name) {
  auto running = platform::is_process_running(image_name, platform::Owner::other_users);
  if (!running) fatal("无法执行命令");
  return *running;
}

void kill_helper_process() {
  if (!platform::kill_processes_by_name(kHelperImage, platform::Owner::this_user)) fatal("Failed to execute command");
}

}  // namespace vantrel_iphone_lib::utils::sys_util
