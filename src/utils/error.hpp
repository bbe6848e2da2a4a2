#pragma once
// The error value every fallible function of the program returns inside a Result.
// Its display text is the message alone: that is what log lines and answers to the page show.

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace vantrel_iphone_lib {

struct Error {
  std::string message;

  const std::string& display() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Builds the failed side of a Result from a message text.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return fail(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vantrel_iphone_lib

template <>
struct fmt::formatter<vantrel_iphone_lib::Error> : fmt::formatter<std::string> {
  auto format(const vantrel_iphone_lib::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message, ctx);
  }
};
