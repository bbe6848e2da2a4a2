#pragma once
// What the updater asks of the operating system, behind one interface so that a run can be
// driven against fakes in tests. `linux_system()` is the real thing, built on the platform layer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace updater {

using vantrel_iphone_lib::Error;
using vantrel_iphone_lib::Result;

// One running process: its identifier and the path of the executable it runs.
struct ProcessInfo {
  std::uint32_t pid = 0;
  std::filesystem::path exe;
};

class System {
 public:
  virtual ~System() = default;

  // Path of the updater's own executable.
  virtual Result<std::filesystem::path> own_executable() = 0;
  virtual std::uint32_t own_pid() = 0;
  virtual Result<std::filesystem::path> working_directory() = 0;
  // The current user's profile folder; nothing when the system names none.
  virtual std::optional<std::filesystem::path> profile_folder() = 0;
  virtual bool is_elevated() = 0;

  // Every live process whose executable can be read, in the system's order.
  virtual Result<std::vector<ProcessInfo>> processes() = 0;
  // Ends the process at once, unless its id has meanwhile passed to another program.
  virtual Result<void> terminate(const ProcessInfo& process) = 0;

  // An OK/Cancel box with the warning icon; true when the user chose OK. Never waits for a
  // click that nobody can give (without a display the text goes to standard error and the box
  // counts as answered with OK).
  virtual bool confirm(std::string_view caption, std::string_view text) = 0;

  // Starts a program with no arguments and does not wait for it: elevated, or in the given
  // working directory (which becomes the updater's own) with the updater's own rights.
  virtual Result<void> start_elevated(const std::filesystem::path& program) = 0;
  virtual Result<void> start_program(const std::filesystem::path& program,
                                     const std::filesystem::path& working_directory) = 0;

  virtual void sleep(std::chrono::milliseconds duration) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
};

System& linux_system();

}  // namespace updater
