#pragma once
// The updater's run: log set-up, the update folder, waiting for the client to end, ending the
// update's programs, the copy, the clean-up and the start of the client, with the exit codes
//   0   update completed and client started, or an elevated copy of the updater took over;
//   1   any handled failure;
//   101 the log file cannot be created.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <variant>

#include "updater/system.hpp"

namespace updater {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitNoLogFile = 101;

// How long the run waits: before the first look for the client, between two looks, and how long
// the client may take to end before it is ended by force (strictly more than this).
struct Timing {
  std::chrono::milliseconds settle{2000};
  std::chrono::milliseconds poll{1000};
  std::chrono::milliseconds patience{5000};
};

// The process ends now with this code.
struct Exit {
  int code = kExitFailed;
};

// A failed run: an error for the failure handling, or an exit already decided.
using RunFailure = std::variant<Error, Exit>;

// Opens the log file "iphone_updater.log" in the working directory (or "."). Gives the exit code
// when the process must end because there is no log.
std::optional<int> setup_logger(System& sys);

// The update folder in the user's profile folder, or the exit code when there is none.
std::expected<std::filesystem::path, int> get_update_dir(System& sys);

// The update proper, from waiting for the client to starting it again.
std::expected<void, RunFailure> run_update(System& sys, const std::filesystem::path& update_dir,
                                           const Timing& timing = {});

// Starts the client with no arguments, in the installation folder when the updater runs in the
// installation's "tools" folder, else in the updater's working directory.
Result<void> launch_client(System& sys, const std::filesystem::path& program);

// Asks whether the updater may restart itself with administrator rights.
bool prompt_for_admin_win_box(System& sys);

// Starts an elevated copy of the updater. True when it was started (the caller then ends with 0);
// false, with the reason logged, when it was not.
bool restart_with_admin(System& sys);

// The whole program; gives its exit code.
int run(System& sys, const Timing& timing = {});

}  // namespace updater
