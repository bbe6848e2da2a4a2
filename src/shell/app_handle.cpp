/*
 * Tests event names one character at a time; the empty name passes, as `all_of` finds nothing to
 * reject.
 */
#include "shell/app_handle.hpp"

#include <algorithm>
#include <cctype>

namespace vantrel_iphone_lib::shell {

bool is_valid_event_name(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

}  // namespace vantrel_iphone_lib::shell
