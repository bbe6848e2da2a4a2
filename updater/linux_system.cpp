// The updater's view of Linux: /proc for processes, signals to end them, HOME for the profile
// folder, the effective user root for administrator rights and pkexec to obtain them.

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "updater/system.hpp"

extern char** environ;

namespace updater {

namespace fs = std::filesystem;
using vantrel_iphone_lib::fail;
using vantrel_iphone_lib::failf;

namespace {

std::unexpected<Error> errno_error(int err) { return fail(std::strerror(err)); }

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid == 0) return std::nullopt;
  return pid;
}

// Looks a program up in PATH, never in the working directory.
std::optional<fs::path> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Starts a program from an argument vector (never through a shell) and does not wait for it.
Result<void> spawn(const std::vector<std::string>& args, const fs::path* working_directory) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (working_directory) posix_spawn_file_actions_addchdir_np(&actions, working_directory->c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return failf("{}: {}", args.front(), std::strerror(rc));
  return {};
}

class LinuxSystem final : public System {
 public:
  Result<fs::path> own_executable() override {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return p;
  }

  std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }

  Result<fs::path> working_directory() override {
    std::error_code ec;
    fs::path p = fs::current_path(ec);
    if (ec) return fail(ec.message());
    return p;
  }

  std::optional<fs::path> profile_folder() override {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return std::nullopt;
    return fs::path(home);
  }

  bool is_elevated() override { return ::geteuid() == 0; }

  Result<std::vector<ProcessInfo>> processes() override {
    std::error_code ec;
    fs::directory_iterator it("/proc", ec);
    if (ec) return fail(ec.message());
    std::vector<ProcessInfo> list;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(ec.message());
      const auto pid = parse_pid(it->path().filename().native());
      if (!pid) continue;
      // A zombie, a process that has just ended or one of another user that we may not
      // inspect has no readable executable: it is not a program we could wait for or end.
      std::error_code link_ec;
      std::string exe = fs::read_symlink(it->path() / "exe", link_ec).native();
      if (link_ec || exe.empty()) continue;
      // A program whose file was replaced while it runs is still that program.
      constexpr std::string_view deleted = " (deleted)";
      if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
      list.push_back({*pid, fs::path(exe)});
    }
    return list;
  }

  Result<void> terminate(std::uint32_t pid) override {
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return errno_error(errno);
    return {};
  }

  bool confirm(std::string_view caption, std::string_view text) override {
    // Without a display nobody can answer: the question goes to standard error, the answer is
    // Cancel.
    std::fprintf(stderr, "%.*s\n%.*s\n", static_cast<int>(caption.size()), caption.data(),
                 static_cast<int>(text.size()), text.data());
    return false;
  }

  Result<void> start_elevated(const fs::path& program) override {
    auto pkexec = find_in_path("pkexec");
    if (!pkexec) return fail("pkexec: 未找到");
    return spawn({pkexec->string(), program.string()}, nullptr);
  }

  Result<void> start_program(const fs::path& program, const fs::path& working_directory) override {
    return spawn({program.string()}, &working_directory);
  }

  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

System& linux_system() {
  static LinuxSystem instance;
  return instance;
}

}  // namespace updater
