#pragma once
// The program's operating-system helpers, as start-up, the shell and the web services use them:
// elevation, the hand-over of a second start, the error box, the port tests, the kill-on-close
// job and the program's registry key. Each is a thin use of the platform layer (src/platform).
//
//   if (!utils::is_elevated()) { utils::relaunch_elevated(); return; }
//   if (utils::forward_to_running_instance()) return;

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/job.hpp"
#include "platform/registry.hpp"
#include "platform/single_instance.hpp"
#include "utils/error.hpp"
#include "utils/str_util.hpp"

namespace vantrel_iphone_lib::utils {

inline constexpr std::string_view kAppIdentifier = "com.vantrel.iphone";
inline constexpr std::uint32_t kHandOverTag = 1542;
inline constexpr std::string_view kRegistryKey = "Software\\vantrel";

// The name under which the running instance can be found: the identifier and "-sic".
std::string instance_class_name();

bool is_elevated();

// Starts the running executable again, elevated and without arguments. When it has started the
// process ends with exit code 0; otherwise "Failed to elevate privileges: " and the failure code
// go to standard error and the call returns.
void relaunch_elevated();

// When an instance runs, hands it this start's working directory and arguments (the program
// first, as the command line names it) and returns true; false when none runs. An argument that is
// not valid UTF-8 is sent with U+FFFD in place of its bad bytes; an unreadable working directory
// is sent as the empty text.
bool forward_to_running_instance();

// The running instance's side: calls `on_second_instance(args, working_directory)` for every
// hand-over, on a thread of the server (post GTK work to the main loop from there). An error
// when another instance already listens.
using SecondInstanceHandler =
    std::function<void(std::vector<std::string> args, std::string working_directory)>;
Result<std::unique_ptr<platform::single_instance::Server>> listen_for_second_instance(
    SecondInstanceHandler on_second_instance);

// The error box: no owner window, the error icon, one OK button; returns when it is closed. Without
// a display the text goes to standard error.
void show_error_box(std::string_view text, std::string_view caption);

bool is_port_free(std::uint16_t port);
// A random free port from 1024 to 65535, at most 101 tries, or the error "无效ip".
Result<std::uint16_t> pick_free_port();

Result<std::shared_ptr<platform::KillOnCloseJob>> create_kill_on_close_job();

// The program's key under the current user (Software\vantrel), created when missing.
Result<platform::RegistryKey::Opened> open_registry_key();

}  // namespace vantrel_iphone_lib::utils
