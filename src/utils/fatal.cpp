/*
 * Renders a fatal error's place and message as text, shortening the path as log lines do.
 */
#include "utils/fatal.hpp"

#include <fmt/format.h>

#include "utils/log.hpp"

namespace vantrel_iphone_lib {

std::string describe(const FatalError& error) {
  return fmt::format("{}:{}: {}", log::display_source_file(error.where().file_name()),
                     error.where().line(), error.what());
}

}  // namespace vantrel_iphone_lib
