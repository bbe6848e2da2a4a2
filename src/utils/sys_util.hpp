#pragma once
// The process check and the helper's forced end. Both read the system's process list directly
// (quick, so they do not need to run asynchronously); a list that cannot be read is a fatal
// error (utils/fatal.hpp).

#include <string_view>

namespace vantrel_iphone_lib::utils::sys_util {

inline constexpr std::string_view kHelperImage = "tethra.exe";

// Whether a live process of this program's user has exactly this name (a process of another
// user is not this program's, whatever its name). Fatal error "无法执行命令" when the process
// list cannot be read.
bool is_process_running(std::string_view image_name);
// Whether a live process of another user has exactly this name. Fatal error as above.
bool is_foreign_process_running(std::string_view image_name);

// Ends every process of this program's user named "tethra.exe" by force; none running is no
// error. Fatal error "Failed to execute command" when the process list cannot be read.
void kill_helper_process();

}  // namespace vantrel_iphone_lib::utils::sys_util
