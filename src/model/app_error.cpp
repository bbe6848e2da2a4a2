/*
 * Builds the debug text of an AppError by joining its kind's name with the quoted message in
 * parentheses.
 */
#include "model/app_error.hpp"

#include "model/key_event.hpp"

namespace vantrel_iphone_lib::model {

std::string_view kind_name(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::Customer: return "Customer";
    case AppError::Kind::ClientLoginFailed: return "ClientLoginFailed";
    case AppError::Kind::WindowsFailed: return "WindowsFailed";
  }
  // Reached only when the enum holds a value outside its named kinds.
  return "Customer";
}

std::string AppError::debug() const {
  return fmt::format("{}({})", kind_name(kind), debug_quote(message));
}

}  // namespace vantrel_iphone_lib::model
