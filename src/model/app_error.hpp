#pragma once
// The program's error type: a kind and a message text. Its display form is the message alone;
// its debug form is Kind("message").
//   AppError{AppError::Kind::WindowsFailed, "…"}.display()   // "…"
//   Error e = app_error;                                     // joins any Result<T>

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::model {

struct AppError {
  enum class Kind { Customer, ClientLoginFailed, WindowsFailed };

  Kind kind = Kind::Customer;
  std::string message;

  static AppError customer(std::string message) { return {Kind::Customer, std::move(message)}; }
  static AppError client_login_failed(std::string message) {
    return {Kind::ClientLoginFailed, std::move(message)};
  }
  static AppError windows_failed(std::string message) {
    return {Kind::WindowsFailed, std::move(message)};
  }

  const std::string& display() const { return message; }
  std::string debug() const;
  // The general error value, carrying the display text.
  operator Error() const { return Error{message}; }

  bool operator==(const AppError&) const = default;
};

std::string_view kind_name(AppError::Kind kind);

}  // namespace vantrel_iphone_lib::model

template <>
struct fmt::formatter<vantrel_iphone_lib::model::AppError> : fmt::formatter<std::string> {
  auto format(const vantrel_iphone_lib::model::AppError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message, ctx);
  }
};
