#pragma once
// Fatal errors: failures after which the work at hand cannot go on (the process list cannot be
// read, the job store cannot be made). They are exceptions, never values: inside a task of the
// runtime the task ends and the crash hook logs where; on a plain thread the process ends with
// exit code 101 after the crash hook has logged it.

#include <source_location>
#include <stdexcept>
#include <string>

namespace vantrel_iphone_lib {

class FatalError : public std::runtime_error {
 public:
  FatalError(const std::string& message, std::source_location where)
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] inline void fatal(const std::string& message,
                               std::source_location where = std::source_location::current()) {
  throw FatalError(message, where);
}

// "src/x.cpp:12: message": the crash description of a fatal error.
std::string describe(const FatalError& error);

}  // namespace vantrel_iphone_lib
