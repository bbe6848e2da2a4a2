#pragma once
// Processes: finding a program by its bare name, starting children without a shell, and the
// system's process list.
//
//   auto child = platform::spawn({.program = "tethra.exe", .args = {"start"}, .for_job = true});
//   if (!child) ...child.error().message...
//   bool up = platform::is_process_running("tethra.exe").value_or(false);

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::platform {

// "No such file or directory (os error 2)": the text of an operating-system error code.
std::string os_error_text(int code);

// The running program's executable and its folder.
Result<std::filesystem::path> executable_path();
Result<std::filesystem::path> executable_dir();

// Finds a program by bare name: in the folder of the running executable first, then in the
// absolute folders of PATH; never in the working directory (an empty or relative PATH entry is
// skipped). A name that holds "/" is a path and is taken as it is. The error is the system's
// text for "not found" or for the last entry that could not be used.
Result<std::filesystem::path> find_program(std::string_view name);

struct SpawnOptions {
  std::string program{};  // bare name (looked up with find_program) or path
  std::vector<std::string> args{};
  // Standard output into a pipe that read_output() drains; otherwise it goes to /dev/null like
  // standard input and standard error.
  bool capture_stdout = false;
  // A child that ends with the program: it leads a process group of its own (so that stopping it
  // reaches what it starts) and gets SIGKILL when the program ends, however it ends.
  bool for_job = false;
  // A child in a session of its own (setsid), outside the program's process group and terminal,
  // so that it outlives the program; not with for_job.
  bool new_session = false;
};

// A started child. Only its owner reaps it, so its process id cannot be taken by another process
// before wait() has returned: signal() can never reach a stranger.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, int pidfd, int stdout_fd, bool leads_group)
      : pid_(pid), pidfd_(pidfd), stdout_fd_(stdout_fd), leads_group_(leads_group) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes its descriptors; neither ends nor reaps the process.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool leads_group() const { return leads_group_; }
  explicit operator bool() const { return pid_ > 0; }

  // Whether the process has not ended yet (it may be ended but not reaped).
  bool running() const;
  // Sends the signal to the process, and to the whole group when it leads one. Nothing is sent
  // once the process has been reaped.
  Result<void> signal(int sig) const;
  // Waits for the end and reaps. The exit code, or 128 + the signal that ended it. Later calls
  // give the same value.
  int wait();
  // Waits at most `timeout`; none when the process is still running then.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // The captured standard output, read until the process closes it.
  std::string read_output();

 private:
  void close_fds();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdout_fd_ = -1;
  bool leads_group_ = false;
  std::optional<int> status_;
};

// Starts the program with the arguments, without a shell, with the program's own working
// folder and environment and no descriptor but the standard three. An error when the program
// cannot be found or started, with the system's text.
Result<ChildProcess> spawn(const SpawnOptions& options);

struct ProcessInfo {
  pid_t pid = 0;
  uid_t uid = 0;
  pid_t group = 0;  // the process group
  // As /proc shows it: R, S, D, Z (zombie), ... A process whose first thread has ended while
  // others run on shows the state of a running thread: it still holds all it held (its ports
  // too), and only becomes a zombie once its last thread has ended.
  char state = '?';
  // The file name of the process's executable ("tethra.exe"); where that cannot be read (another
  // user's process), the kernel's command name, completed from the command line when the kernel
  // cut it short.
  std::string name;
  // The executable's full path; empty where it cannot be read.
  std::filesystem::path exe;

  // Not ended: neither a zombie nor dead.
  bool running() const { return state != 'Z' && state != 'X' && state != 'x'; }
};

// Every process of the system. An error when the list cannot be read at all.
Result<std::vector<ProcessInfo>> list_processes();

// Whose processes a look-up by name counts: this process's (effective) user's, other users',
// or anyone's. The program runs as root: a process of another user that carries a name of ours
// is not ours, and is neither used nor ended as if it were.
enum class Owner { anyone, this_user, other_users };

// Whether a live (not zombie) process of that owner has exactly this name.
Result<bool> is_process_running(std::string_view name, Owner owner = Owner::anyone);
// Live processes with exactly this name, the calling process left out.
Result<std::vector<pid_t>> find_processes(std::string_view name);
// Ends a process by force. The process is pinned before it is checked and signalled, so that a
// process id reused in between is never hit. `expected_name`, when given, must still be its name.
Result<void> kill_process(pid_t pid, std::string_view expected_name = {});
// Ends every live process of that owner with exactly this name; the number that were signalled.
Result<std::size_t> kill_processes_by_name(std::string_view name, Owner owner = Owner::anyone);

}  // namespace vantrel_iphone_lib::platform
