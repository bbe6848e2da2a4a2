// The updater's view of Linux, through the platform layer: HOME for the profile folder, the
// effective user root for administrator rights and pkexec to obtain them, GTK boxes, /proc.

#include <unistd.h>

#include <charconv>
#include <string>
#include <thread>

#include "platform/elevation.hpp"
#include "platform/known_folders.hpp"
#include "platform/message_box.hpp"
#include "platform/process.hpp"
#include "updater/system.hpp"

namespace updater {

namespace fs = std::filesystem;
namespace platform = vantrel_iphone_lib::platform;
using vantrel_iphone_lib::fail;

namespace {

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid == 0) return std::nullopt;
  return pid;
}

class LinuxSystem final : public System {
 public:
  Result<fs::path> own_executable() override { return platform::executable_path(); }

  std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }

  Result<fs::path> working_directory() override {
    std::error_code ec;
    fs::path p = fs::current_path(ec);
    if (ec) return fail(ec.message());
    return p;
  }

  std::optional<fs::path> profile_folder() override {
    auto dir = platform::profile_dir();
    if (!dir) return std::nullopt;
    return *dir;
  }

  bool is_elevated() override { return platform::is_elevated(); }

  // The platform's process list names programs by file name only; which installation a program
  // runs from needs the full path of its executable.
  Result<std::vector<ProcessInfo>> processes() override {
    std::error_code ec;
    fs::directory_iterator it("/proc", ec);
    if (ec) return fail(platform::os_error_text(ec.value()));
    std::vector<ProcessInfo> list;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(platform::os_error_text(ec.value()));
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

  Result<void> terminate(const ProcessInfo& process) override {
    return platform::kill_process(static_cast<pid_t>(process.pid), process.exe.filename().string());
  }

  bool confirm(std::string_view caption, std::string_view text) override {
    return platform::show_message_box({.text = std::string(text),
                                       .caption = std::string(caption),
                                       .icon = platform::BoxIcon::warning,
                                       .buttons = platform::BoxButtons::ok_cancel}) ==
           platform::BoxAnswer::ok;
  }

  Result<void> start_elevated(const fs::path& program) override {
    auto started = platform::start_elevated(program);
    if (!started) return fail(started.error().message);
    return {};
  }

  Result<void> start_program(const fs::path& program, const fs::path& working_directory) override {
    std::error_code ec;
    fs::current_path(working_directory, ec);
    if (ec) return fail(platform::os_error_text(ec.value()));
    auto child = platform::spawn({.program = program.string()});
    if (!child) return std::unexpected(child.error());
    return {};  // not waited for: the client outlives the updater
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
