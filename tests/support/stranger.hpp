#pragma once
// A process of another user on this machine, for the tests of what the program, which runs as
// root, does with processes that are not its own. It needs root (the tests run as root here);
// without it the tests that use it are skipped.
//
//   if (!vantrel_test::can_be_stranger()) GTEST_SKIP() << "...";
//   Stranger listener([](int report) { ...listen, write(report, ...)...; return 0; });
//   auto port = listener.read_u16();

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace vantrel_test {

// A uid no account on a test machine uses.
inline constexpr uid_t kStrangerUid = 64321;

inline bool can_be_stranger() { return ::geteuid() == 0; }

// Runs `body` in a child process that has become kStrangerUid; `body` gets the writing end of a
// pipe to report to the test and returns the child's exit code. The child is killed with the
// object.
class Stranger {
 public:
  explicit Stranger(const std::function<int(int report)>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kStrangerUid) != 0 || ::setuid(kStrangerUid) != 0) ::_exit(125);
      ::_exit(body(fds[1]));
    }
    ::close(fds[1]);
    report_ = fds[0];
  }
  ~Stranger() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;

  pid_t pid() const { return pid_; }
  // The next value the child reported; none when it ended without one.
  template <class T>
  std::optional<T> read() {
    T value{};
    std::size_t got = 0;
    while (got < sizeof value) {
      ssize_t n = ::read(report_, reinterpret_cast<char*>(&value) + got, sizeof value - got);
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return value;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

}  // namespace vantrel_test
