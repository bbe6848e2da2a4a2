#include "platform/elevation.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "platform/process.hpp"

namespace vantrel_iphone_lib::platform {

namespace {

// What the elevated program needs of the session to show a window and reach the session bus.
constexpr const char* kSessionVariables[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
                                             "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};

constexpr std::string_view kOwnPrefix = "VANTREL_";

std::string process_comm(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string comm;
  std::getline(in, comm);
  return comm;
}

}  // namespace

bool is_elevated() { return ::geteuid() == 0; }

std::expected<void, ElevationFailure> start_elevated(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args) {
  std::string target = program.string();
  if (target.find('=') != std::string::npos || !program.is_absolute())
    return std::unexpected(ElevationFailure{EINVAL, os_error_text(EINVAL)});
  auto env = find_program("env");
  if (!env) return std::unexpected(ElevationFailure{ENOENT, env.error().message});

  SpawnOptions options{.program = "pkexec"};
  options.args.push_back(env->string());
  // pkexec starts in the target user's home: the program reads its files from the working folder.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) options.args.push_back("--chdir=" + cwd.string());
  for (const char* name : kSessionVariables)
    if (const char* value = std::getenv(name)) options.args.push_back(fmt::format("{}={}", name, value));
  // The program's own settings (log filter, helper, face) hold for the elevated copy too.
  for (char** entry = environ; *entry; ++entry)
    if (std::string_view(*entry).starts_with(kOwnPrefix)) options.args.emplace_back(*entry);
  options.args.push_back(target);
  for (const auto& a : args) options.args.push_back(a);

  auto child = spawn(options);
  if (!child) {
    int code = ENOENT;
    return std::unexpected(ElevationFailure{code, child.error().message});
  }
  // pkexec runs the helper, which runs the program: the program runs once the process carries
  // its name. An exit before that is pkexec giving up (or a program that ended at once).
  const std::string wanted = program.filename().string().substr(0, 15);
  for (;;) {
    if (auto status = child->wait_for(std::chrono::milliseconds(50))) {
      if (*status == 0) return {};
      return std::unexpected(ElevationFailure{*status, fmt::format("pkexec ended with status {}", *status)});
    }
    if (process_comm(child->pid()) == wanted) return {};
  }
}

}  // namespace vantrel_iphone_lib::platform
