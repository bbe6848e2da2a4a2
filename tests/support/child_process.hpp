#pragma once
// A program started by a test as a separate process, its standard output read line by line, and
// the one-line exchange with a JSON-lines control socket of the simulators.
//
//   vantrel_test::ChildProcess sim({path, "--port", "0"});
//   auto ready = sim.line();                 // the first line it printed
//   auto reply = vantrel_test::control_line(port, R"({"cmd":"pid"})");
//   EXPECT_EQ(sim.terminate(), 0);

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel_test {

class ChildProcess {
 public:
  // args[0] is the program's path. The process is killed (SIGKILL) when the object goes, unless
  // it has ended by then.
  explicit ChildProcess(std::vector<std::string> args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of its standard output, without the line break ("" at the end of the output).
  std::string line();
  // The exit status (or 128 + the signal) once it has ended, waiting at most `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Sends SIGTERM and waits for the end; the exit status, or -1 when it ended by a signal.
  int terminate();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> status_;
};

// Writes `line` and a line break to 127.0.0.1:`port` and reads one line back (without its break).
std::string control_line(std::uint16_t port, const std::string& line);

}  // namespace vantrel_test
