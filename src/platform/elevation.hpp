#pragma once
// Elevation: whether the program runs with full rights, and starting a program with them.
//
// On Linux "elevated" is the effective user root, and an elevated start goes through pkexec,
// which asks the user. The elevated program starts in the caller's working folder; the display
// and session variables and the program's own VANTREL_* settings are handed through, so that it
// can open its window and runs as configured; nothing passes through a shell.

#include <filesystem>
#include <string>
#include <vector>
#include <expected>

namespace vantrel_iphone_lib::platform {

bool is_elevated();

// Why an elevated start failed: pkexec's exit status (126 when the user dismissed the prompt,
// 127 when the authorisation failed) or the system's error code when pkexec could not be run.
struct ElevationFailure {
  int code = 0;
  std::string message;
};

// Starts `program` elevated and returns once it runs (the user may take their time with the
// prompt). A program whose path holds "=" is refused: pkexec's helper would read it as a
// variable.
std::expected<void, ElevationFailure> start_elevated(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args = {});

}  // namespace vantrel_iphone_lib::platform
