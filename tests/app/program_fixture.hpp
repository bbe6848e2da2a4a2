#pragma once
// The real program in an installation folder of its own: the program, phone-sim in the device
// helper's role under the helper's own name (tethra.exe), sys_config.toml, and private folders for
// the user's data, settings and runtime files. Ports come free for each test.
//
// The helper is found by its process name, which is the same for every installation: tests that
// run the program hold a lock, so that no other test's helper counts as this one's.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "platform/process.hpp"
#include "support/async.hpp"
#include "support/support.hpp"

namespace vantrel_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A port for a server of the program under test. A port the kernel handed out and took back
// (listen on 0, close) can be handed to any other process's outgoing connection before the program
// binds it, and a program restarted later (an update, a second start) binds it again. So ports are
// picked below the kernel's range for outgoing connections and claimed by a file in the folder the
// end-to-end tests claim theirs in, so that no two tests running side by side pick the same one;
// a claim older than an hour is free again.
inline std::uint16_t free_local_port() {
  static const fs::path folder = fs::temp_directory_path() / "vantrel-test-ports";
  constexpr auto kClaimLife = std::chrono::hours(1);
  fs::create_directories(folder);
  unsigned top = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) {
    unsigned low = 0;
    if (range >> low && low > 12000) top = low;
  }
  constexpr unsigned kBottom = 10000;
  auto claim = [&](unsigned port) {
    auto file = folder / std::to_string(port);
    for (int attempt = 0; attempt < 2; ++attempt) {
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        auto pid = std::to_string(::getpid());
        (void)!::write(fd, pid.data(), pid.size());
        ::close(fd);
        return true;
      }
      std::error_code ec;
      auto written = fs::last_write_time(file, ec);
      if (ec || fs::file_time_type::clock::now() - written < kClaimLife) return false;
      fs::remove(file, ec);  // an old claim: free again
    }
    return false;
  };
  auto can_listen = [](unsigned port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}, ec);
    if (!ec) acceptor.listen(1, ec);
    return !ec;
  };
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<unsigned> ports(kBottom, top - 1);
  for (int tries = 0; tries < 500; ++tries) {
    auto port = ports(pick);
    if (claim(port) && can_listen(port)) return static_cast<std::uint16_t>(port);
  }
  throw std::runtime_error("no free port below the outgoing range");
}

// One JSON line to phone-sim's control socket and its answer; empty when it does not answer.
inline std::string sim_control(std::uint16_t port, const std::string& command) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  asio::write(socket, asio::buffer(command + "\n"), ec);
  std::string reply;
  asio::read_until(socket, asio::dynamic_buffer(reply), '\n', ec);
  return reply;
}

// Held by every test that runs the program: the helper's process name is machine-wide.
class HelperNameLock {
 public:
  HelperNameLock() {
    fd_ = ::open((fs::temp_directory_path() / "vantrel-tethra-tests.lock").c_str(),
                 O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~HelperNameLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// A started copy of the program.
class ProgramRun {
 public:
  ProgramRun(pid_t pid, fs::path stderr_file) : pid_(pid), stderr_file_(std::move(stderr_file)) {}
  ProgramRun(ProgramRun&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), status_(other.status_), stderr_file_(other.stderr_file_) {}
  ~ProgramRun() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  // The exit code, or -1 for a signal; none when it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = 60s) {
    if (status_) return status_;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  bool running() { return !wait(0ms); }
  std::string standard_error() const { return read_file(stderr_file_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path stderr_file_;
};

class Installation {
 public:
  static constexpr const char* kBrandCode = "QBRTN4K2PX";

  ~Installation() {
    // No helper of this installation outlives the test, nor holds a port or its name for the
    // next test that starts the program: a killed helper counts until its last thread has ended.
    for (pid_t pid : helper_pids()) (void)vantrel_iphone_lib::platform::kill_process(pid);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!helper_pids(true).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }

  Installation() {
    folder_ = tmp_.path() / "install";
    fs::create_directories(folder_);
    for (const char* dir : {"runtime", "data", "config", "home"}) fs::create_directories(tmp_.path() / dir);
    fs::permissions(tmp_.path() / "runtime", fs::perms::owner_all);
    place(built_program("vantrel_iphone"), folder_ / "vantrel_iphone");
    place(built_program("tools/phone-sim/phone-sim"), folder_ / "tethra.exe");
    write_file(folder_ / "sys_config.toml", std::string("[brand]\nbrand_code = \"") + kBrandCode + "\"\n");
    helper_port = free_local_port();
    channel_port = free_local_port();
    control_port = free_local_port();
    env = {
        {"XDG_RUNTIME_DIR", (tmp_.path() / "runtime").string()},
        {"XDG_DATA_HOME", (tmp_.path() / "data").string()},
        {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()},
        {"HOME", (tmp_.path() / "home").string()},
        {"VANTREL_HELPER_PORT", std::to_string(helper_port)},
        {"VANTREL_HELPER_CHANNEL_PORT", std::to_string(channel_port)},
        {"VANTREL_HELPER_ARGS", "--phones=2 --control-port=" + std::to_string(control_port)},
        {"VANTREL_LOG", "debug"},
        // The accessibility bus adds a bus activation and blocking calls at every start, which
        // a loaded test machine can hold up for long; the tests do not use it.
        {"NO_AT_BRIDGE", "1"},
        // GTK and WebKit keep caches for the life of the process: leak reports would be noise.
        {"ASAN_OPTIONS", "detect_leaks=0"},
    };
  }

  // A hard link where it can be (the programs are large); a process started through it carries
  // the link's name and folder.
  static void place(const fs::path& program, const fs::path& at) {
    std::error_code ec;
    fs::create_hard_link(program, at, ec);
    if (ec) fs::copy_file(program, at);
  }

  const fs::path& folder() const { return folder_; }
  fs::path data_dir() const { return tmp_.path() / "data" / "vantrel_iphone_qbrtn4k2px"; }
  fs::path log_file() const { return folder_ / "logs" / "app_rCURRENT.log"; }
  std::string log() const { return read_file(log_file()); }

  // The helper processes started from this installation that have not ended. With `ending`, also
  // helpers too far into their end to show where they came from (their executable can no longer
  // be read): until their last thread has ended they hold their ports and the helper's name.
  std::vector<pid_t> helper_pids(bool ending = false) const {
    std::vector<pid_t> pids;
    for (const auto& p : vantrel_iphone_lib::platform::list_processes().value_or(
             std::vector<vantrel_iphone_lib::platform::ProcessInfo>{}))
      if (p.running() && p.name == "tethra.exe" && (p.exe.empty() ? ending : p.exe.parent_path() == folder_))
        pids.push_back(p.pid);
    return pids;
  }
  bool helper_running() const { return !helper_pids().empty(); }

  // Starts the program in the installation folder with the environment of the test and `env`
  // (a value of nullopt removes the variable); standard error goes to a file. A `wrapper` command
  // (its program by full path) is started instead, with the program's path as its last argument.
  ProgramRun start(const std::string& name = "run", std::vector<std::string> wrapper = {}) {
    fs::path err = tmp_.path() / (name + ".stderr");
    std::vector<std::string> environment;
    std::map<std::string, std::optional<std::string>> merged;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    for (const auto& [k, v] : merged)
      if (v) environment.push_back(k + "=" + *v);
    std::string program = (folder_ / "vantrel_iphone").string();
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, 2);
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
      }
      if (::chdir(folder_.c_str()) != 0) ::_exit(126);
      std::vector<char*> envp;
      for (auto& e : environment) envp.push_back(e.data());
      envp.push_back(nullptr);
      wrapper.push_back(program);
      std::vector<char*> argv;
      for (auto& a : wrapper) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return ProgramRun(pid, err);
  }

  std::uint16_t helper_port = 0;
  std::uint16_t channel_port = 0;
  std::uint16_t control_port = 0;
  std::map<std::string, std::optional<std::string>> env;

 private:
  TempDir tmp_;
  fs::path folder_;
};

}  // namespace vantrel_test
