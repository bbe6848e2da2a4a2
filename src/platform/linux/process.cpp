// Processes on Linux: fork and exec without a shell, pidfds, and /proc.
#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace vantrel_iphone_lib::platform {

namespace fs = std::filesystem;

namespace {

// Gives -1 with errno set when the kernel lacks the call; ChildProcess then falls back on the
// plain process id.
int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// A descriptor at 10 or above, close-on-exec: the child's set-up can then place the standard
// three and its error pipe without one of ours standing in the way.
int high_fd(int fd) {
  // Passes a failed open straight through, so fork_exec can check all its descriptors in one
  // place.
  if (fd < 0) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

// Resetting the variable to -1 makes a second close harmless, which close_all and the destructor
// rely on.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Leaves error alone when nothing is found and sets EACCES when something is there but cannot be
// run. The caller's starting ENOENT therefore survives only if no candidate existed.
bool is_executable_file(const fs::path& p, int& error) {
  struct stat st {};
  // A folder that cannot be searched holds nothing this program can run.
  if (::stat(p.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || ::access(p.c_str(), X_OK) != 0) {
    error = EACCES;
    return false;
  }
  return true;
}

// Children that must end with the program are forked from this thread, which lives as long as
// the process: the kernel's parent-death signal follows the thread that forked, not the process.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner;  // never destroyed: its thread runs until the process ends
    return *s;
  }
  // Queues f for the spawner thread and blocks until it has run, so f may capture the caller's
  // locals by reference. An exception from f comes out of get(). A job must not call run itself:
  // it would wait for the thread it occupies.
  template <class F>
  auto run(F f) -> decltype(f()) {
    // std::function needs something copyable and a packaged_task can only be moved, hence the
    // shared pointer.
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back([task] { (*task)(); });
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [this] { return !queue_.empty(); });
          job = std::move(queue_.front());
          queue_.pop_front();
        }
        // Runs outside the lock, so other threads can queue work during a slow fork.
        job();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
};

// Starts the program and returns only once exec has succeeded or failed. The child reports a
// failed exec through a close-on-exec pipe: a successful exec closes it and the parent reads 0
// bytes, a failed one sends errno. With ENOENT the parent reads the int 2, reaps the child and
// returns that error's text.
Result<ChildProcess> fork_exec(const fs::path& path, const SpawnOptions& options) {
  std::vector<std::string> arg_storage;
  arg_storage.reserve(options.args.size() + 1);
  // The first argument is the name as the caller gave it, not the path that was found.
  arg_storage.push_back(options.program);
  for (const auto& a : options.args) arg_storage.push_back(a);
  std::vector<char*> argv;
  // Taken only after arg_storage is complete, because the pointers lead into its strings. All of
  // this happens before the fork, since the child must not allocate: another thread may have held
  // the allocator's lock at that moment.
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  int err_read = high_fd(err_pipe[0]);
  int err_write = high_fd(err_pipe[1]);
  int out_read = -1;
  int out_write = -1;
  if (options.capture_stdout) {
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      int e = errno;
      close_fd(err_read);
      close_fd(err_write);
      return fail(os_error_text(e));
    }
    out_read = high_fd(out_pipe[0]);
    out_write = high_fd(out_pipe[1]);
  }
  int devnull = high_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  auto close_all = [&] {
    close_fd(err_read);
    close_fd(err_write);
    close_fd(out_read);
    close_fd(out_write);
    close_fd(devnull);
  };
  if (err_read < 0 || err_write < 0 || devnull < 0 || (options.capture_stdout && (out_read < 0 || out_write < 0))) {
    int e = errno;
    close_all();
    return fail(os_error_text(e));
  }

  // Read before the fork, so that the child can compare it with its own parent.
  const pid_t parent = ::getpid();
  const bool for_job = options.for_job;
  // A job member already leads a group of its own through setpgid, and setsid fails for a group
  // leader.
  const bool new_session = options.new_session && !for_job;
  const pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    close_all();
    return fail(os_error_text(e));
  }
  if (pid == 0) {
    // The child: only system calls from here to exec.
    if (for_job) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the program ended before the signal was armed
    }
    if (new_session) ::setsid();
    // The signal mask survives exec, so signals blocked in the forking thread would stay blocked
    // in the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored SIGPIPE would also survive exec.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::dup2(devnull, 0);
    ::dup2(options.capture_stdout ? out_write : devnull, 1);
    ::dup2(devnull, 2);
    ::dup3(err_write, 3, O_CLOEXEC);
    ::close_range(4, ~0U, 0);
    ::execve(path.c_str(), argv.data(), environ);
    // Reached only when execve failed; descriptor 3 is the error pipe placed above.
    int e = errno;
    [[maybe_unused]] auto n = ::write(3, &e, sizeof e);
    ::_exit(127);
  }

  // The parent's own write ends must go first. With err_write open the read below would never see
  // the end of the pipe, and with out_write open read_output would not either.
  close_fd(err_write);
  close_fd(out_write);
  close_fd(devnull);
  int exec_error = 0;
  ssize_t n;
  do {
    // Once this returns without an error code, the child is past its setpgid too, so
    // KillOnCloseJob::assign finds the group in place.
    n = ::read(err_read, &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  close_fd(err_read);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    close_fd(out_read);
    int status;
    // The child exits right after reporting; reaping it here leaves no zombie, as the caller gets
    // no ChildProcess for it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(exec_error));
  }
  // Still unreaped, so the id is certain to mean this child. A failure is tolerated and leaves
  // pidfd at -1.
  int pidfd = sys_pidfd_open(pid);
  if (pidfd >= 0) pidfd = high_fd(pidfd);
  // The object takes over the pidfd and the read end of the output pipe.
  return ChildProcess(pid, pidfd, out_read, for_job);
}

// An unreadable file gives an empty text, which parse_stat turns into none. Files in /proc report
// no useful size, so it reads until nothing comes.
std::string read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The state letter and process group of a /proc stat text; none when it cannot be parsed.
struct StatFields {
  std::string comm;
  char state = '?';
  pid_t group = 0;
};
std::optional<StatFields> parse_stat(const std::string& text) {
  // The name may itself hold spaces and parentheses, so it runs from the first "(" to the last
  // ")". "42 (a) b) S 1 42" gives the name "a) b", state S and group 42.
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= text.size())
    return std::nullopt;
  StatFields fields;
  fields.comm = text.substr(open + 1, close - open - 1);
  fields.state = text[close + 2];
  int ppid = 0;
  int group = 0;
  if (std::sscanf(text.c_str() + close + 3, "%d %d", &ppid, &group) == 2) fields.group = group;
  return fields;
}

// Stopped and sleeping processes count as live; only zombie and dead states do not.
bool live_state(char state) { return state != 'Z' && state != 'X' && state != 'x'; }

// A thread of the process other than its first that has not ended, with its state. When the
// first thread ends (pthread_exit in main, or the first to die of a killed process), the kernel
// shows it as a zombie while the others run on with everything the process holds.
std::optional<std::pair<pid_t, char>> running_thread(const std::string& dir, pid_t pid) {
  DIR* tasks = ::opendir((dir + "/task").c_str());
  if (!tasks) return std::nullopt;
  std::optional<std::pair<pid_t, char>> found;
  while (dirent* e = ::readdir(tasks)) {
    char* end = nullptr;
    long tid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || tid <= 0 || tid == pid) continue;
    // A thread that ended since the listing gives an empty text and is passed over.
    auto fields = parse_stat(read_small_file(fmt::format("{}/task/{}/stat", dir, tid)));
    if (fields && live_state(fields->state)) {
      found = std::pair{static_cast<pid_t>(tid), fields->state};
      break;
    }
  }
  ::closedir(tasks);
  return found;
}

// Reads one process's entry; none when it has gone meanwhile.
std::optional<ProcessInfo> read_process(pid_t pid) {
  std::string dir = fmt::format("/proc/{}", pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  auto fields = parse_stat(read_small_file(dir + "/stat"));
  if (!fields) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  // The owner of the /proc folder is normally the process's effective user, which is what owned_by
  // compares with.
  info.uid = st.st_uid;
  info.state = fields->state;
  info.group = fields->group;
  const std::string& comm = fields->comm;
  // The executable and the command line are read through a running thread: an ended first
  // thread has let go of the process's memory and shows neither.
  std::string where = dir;
  if (!live_state(info.state)) {
    if (auto thread = running_thread(dir, pid)) {
      // The process now counts with the state of its living thread, not as a zombie.
      info.state = thread->second;
      where = fmt::format("{}/task/{}", dir, thread->first);
    }
  }

  char target[4096];
  // readlink adds no NUL, so the length delimits the text. It fails for kernel threads and where
  // access is denied, and the short name serves then.
  ssize_t len = ::readlink((where + "/exe").c_str(), target, sizeof target - 1);
  if (len > 0) {
    std::string_view exe(target, static_cast<std::size_t>(len));
    // The kernel adds this mark once the file has been removed or replaced; without it the name
    // matches as before.
    if (exe.ends_with(" (deleted)")) exe.remove_suffix(10);
    info.exe = fs::path(exe);
    info.name = std::string(exe.substr(exe.rfind('/') + 1));
    return info;
  }
  info.name = comm;
  // The kernel keeps at most 15 bytes of the name; the command line's first word completes it.
  if (comm.size() == 15) {
    std::string cmdline = read_small_file(where + "/cmdline");
    // Arguments are separated by NULs, so the view ends after the first one. With the kernel name
    // "service-simulat" and a first word "/opt/service-simulator", the name becomes
    // "service-simulator".
    std::string_view argv0(cmdline.c_str());
    argv0 = argv0.substr(argv0.rfind('/') == std::string_view::npos ? 0 : argv0.rfind('/') + 1);
    // A process can rewrite its command line, so the word is used only if it continues the
    // kernel's name.
    if (argv0.starts_with(comm)) info.name = std::string(argv0);
  }
  return info;
}

}  // namespace

// Code 2 gives "No such file or directory (os error 2)".
std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

Result<fs::path> executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec.value()));
  return p;
}

Result<fs::path> executable_dir() {
  auto exe = executable_path();
  if (!exe) return exe;
  return exe->parent_path();
}

// A name with a slash is taken as a path and not searched for. Others are looked up in the
// program's own folder first and then along PATH, so a bundled helper wins over an installed one.
Result<fs::path> find_program(std::string_view name) {
  if (name.empty()) return fail(os_error_text(ENOENT));
  int error = ENOENT;
  if (name.find('/') != std::string_view::npos) {
    fs::path p(name);
    if (is_executable_file(p, error)) return p;
    return fail(os_error_text(error));
  }
  if (auto dir = executable_dir()) {
    fs::path p = *dir / name;
    if (is_executable_file(p, error)) return p;
  }
  if (const char* path_var = std::getenv("PATH")) {
    std::string_view rest(path_var);
    while (true) {
      auto colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // Empty and relative entries are skipped, as they would depend on the working folder.
      if (!entry.empty() && entry.front() == '/') {
        fs::path p = fs::path(entry) / name;
        if (is_executable_file(p, error)) return p;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return fail(os_error_text(error));
}

Result<ChildProcess> spawn(const SpawnOptions& options) {
  auto path = find_program(options.program);
  if (!path) return std::unexpected(path.error());
  // run blocks until the fork is done, so capturing path and options by reference is sound.
  if (options.for_job) return Spawner::instance().run([&] { return fork_exec(*path, options); });
  return fork_exec(*path, options);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

// Takes over the other child and leaves the other object empty. A child held here before is
// neither signalled nor reaped, only its descriptors are closed.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close_fds();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    leads_group_ = std::exchange(other.leads_group_, false);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

// Does not end the child or wait for it; an owner that needs it gone calls signal and wait first.
ChildProcess::~ChildProcess() { close_fds(); }

void ChildProcess::close_fds() {
  close_fd(pidfd_);
  close_fd(stdout_fd_);
}

bool ChildProcess::running() const {
  if (pid_ <= 0 || status_) return false;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    // A pidfd becomes readable when the process has ended, so no event means it still runs.
    return ::poll(&p, 1, 0) == 0;
  }
  siginfo_t info{};
  // WNOWAIT leaves an ended child unreaped, so wait can still collect its status. si_pid stays 0
  // while nothing has ended.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

// Succeeds without doing anything once the child has been reaped. ESRCH counts as success too,
// since the target is already gone.
Result<void> ChildProcess::signal(int sig) const {
  if (pid_ <= 0 || status_) return {};
  // Not reaped yet, so neither the id nor the group id can belong to anybody else.
  int group_error = 0;
  // Kept aside because the next call may overwrite errno.
  if (leads_group_ && ::kill(-pid_, sig) != 0) group_error = errno;
  int rc = pidfd_ >= 0 ? sys_pidfd_send_signal(pidfd_, sig) : ::kill(pid_, sig);
  if (rc != 0 && errno != ESRCH) return fail(os_error_text(errno));
  if (group_error != 0 && group_error != ESRCH) return fail(os_error_text(group_error));
  return {};
}

// Blocks until the child ends and reaps it. The result is the exit code, or 128 plus the signal
// number, so SIGKILL gives 137; -1 means no child or a failed wait. It is stored because a child
// can be reaped only once, and from then on signal leaves the freed id alone.
int ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    status_ = -1;
  } else if (WIFEXITED(status)) {
    status_ = WEXITSTATUS(status);
  } else {
    status_ = 128 + WTERMSIG(status);
  }
  // The output pipe stays open, so read_output still works afterwards.
  close_fd(pidfd_);
  return *status_;
}

// None means the child still runs; otherwise it is reaped and its status returned as by wait.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return -1;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    int rc;
    do {
      // After an interruption the full timeout starts again.
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return std::nullopt;
    return wait();
  }
  auto end = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    // Without a pidfd the end is noticed up to about 10 ms late.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return wait();
}

// Reads until every holder of the pipe's write end has closed it, including processes the child
// started. Call it before wait when the output may be large: a child blocked on a full pipe never
// ends. A second call returns an empty text.
std::string ChildProcess::read_output() {
  std::string out;
  if (stdout_fd_ < 0) return out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close_fd(stdout_fd_);
  return out;
}

// A snapshot taken entry by entry: processes that vanish meanwhile are left out, while zombies are
// listed, so callers check running().
Result<std::vector<ProcessInfo>> list_processes() {
  DIR* dir = ::opendir("/proc");
  if (!dir) return fail(os_error_text(errno));
  std::vector<ProcessInfo> out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Names such as "self" are not numbers and are skipped.
    if (*end != '\0' || pid <= 0) continue;
    if (auto info = read_process(static_cast<pid_t>(pid))) out.push_back(std::move(*info));
  }
  ::closedir(dir);
  return out;
}

bool owned_by(const ProcessInfo& p, Owner owner) {
  switch (owner) {
    case Owner::this_user: return p.uid == ::geteuid();
    case Owner::other_users: return p.uid != ::geteuid();
    case Owner::anyone: break;
  }
  return true;
}

Result<bool> is_process_running(std::string_view name, Owner owner) {
  auto list = list_processes();
  if (!list) return std::unexpected(list.error());
  // Matches the exact name and, unlike find_processes, may match this program itself.
  for (const auto& p : *list)
    if (p.running() && p.name == name && owned_by(p, owner)) return true;
  return false;
}

Result<std::vector<pid_t>> find_processes(std::string_view name) {
  auto list = list_processes();
  if (!list) return std::unexpected(list.error());
  std::vector<pid_t> out;
  pid_t self = ::getpid();
  for (const auto& p : *list)
    if (p.running() && p.name == name && p.pid != self) out.push_back(p.pid);
  return out;
}

Result<void> kill_process(pid_t pid, std::string_view expected_name) {
  if (pid <= 0) return fail(os_error_text(ESRCH));
  // The pidfd pins the process: whatever /proc says about this id from now on is about it.
  int pidfd = sys_pidfd_open(pid);
  // Fails with ESRCH when no process has the id, whereas one that has ended but is not yet reaped
  // counts as success below.
  if (pidfd < 0) return fail(os_error_text(errno));
  auto info = read_process(pid);
  Result<void> result;
  if (!info || !info->running()) {
    result = {};  // already ended
  } else if (!expected_name.empty() && info->name != expected_name) {
    result = failf("process {} is {}, not {}", pid, info->name, expected_name);
  } else if (sys_pidfd_send_signal(pidfd, SIGKILL) != 0 && errno != ESRCH) {
    result = fail(os_error_text(errno));
  }
  ::close(pidfd);
  return result;
}

// Returns how many calls to kill_process succeeded; failures are left out of the count and not
// reported. It does not wait for the processes to end.
Result<std::size_t> kill_processes_by_name(std::string_view name, Owner owner) {
  auto list = list_processes();
  if (!list) return std::unexpected(list.error());
  std::size_t n = 0;
  for (const auto& p : *list)
    if (p.running() && p.name == name && p.pid != ::getpid() && owned_by(p, owner) && kill_process(p.pid, name)) ++n;
  return n;
}

}  // namespace vantrel_iphone_lib::platform
