/*
 * Starts a program with its standard output on a pipe and collects how it ended. The constructor
 * keeps the pid and the pipe's reading end; wait, terminate and the destructor share the stored
 * status, which marks the pid as reaped and no longer to be signalled. control_line stands apart
 * and opens a new connection for each exchange.
 */
#include "support/child_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

extern char** environ;

namespace vantrel_test {

ChildProcess::ChildProcess(std::vector<std::string> args) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int spawned = posix_spawn(&pid_, args.at(0).c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the writing end must go, or line() would never see the end of the output
  // after the child exits.
  close(fds[1]);
  out_ = fds[0];
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + args[0]);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

std::string ChildProcess::line() {
  std::string s;
  char c;
  while (read(out_, &c, 1) == 1 && c != '\n') s.push_back(c);
  return s;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  // A reaped pid cannot be waited for again, so later calls answer from the stored status.
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Exit code 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int ChildProcess::terminate() {
  if (!status_) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return *status_ >= 128 ? -1 : *status_;
}

std::string control_line(std::uint16_t port, const std::string& line) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(line + "\n"));
  std::string reply;
  auto n = asio::read_until(socket, asio::dynamic_buffer(reply), '\n');
  // n counts the line break too: for "ok\n" it is 3, so 2 characters stay, and bytes read beyond
  // the break are dropped.
  reply.resize(n - 1);
  return reply;
}

}  // namespace vantrel_test
