#include "utils/sys_util.hpp"

#include "platform/process.hpp"
#include "utils/fatal.hpp"

namespace vantrel_iphone_lib::utils::sys_util {

bool is_process_running(std::string_view image_name) {
  auto running = platform::is_process_running(image_name);
  if (!running) fatal("无法执行命令");
  return *running;
}

void kill_helper_process() {
  if (!platform::kill_processes_by_name(kHelperImage)) fatal("Failed to execute command");
}

}  // namespace vantrel_iphone_lib::utils::sys_util
