#pragma once
// Two small texts that the device link, the device commands and the web services share.

#include <cstdint>
#include <string>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::model {

// "http://127.0.0.1:" and the port in decimal: the base of every address of a phone's forwarded
// WebDriverAgent and stream ports. Callers append the paths.
inline std::string local_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// The error's display text (for a helper "FAIL" reply, the text behind the tag), as app_install
// answers the page; the error is left unchanged.
inline std::string error_to_string(const Error& error) { return error.message; }

}  // namespace vantrel_iphone_lib::model
