#pragma once
// The parts of an http:// or ws:// address that the local clients need.

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::net {

struct Url {
  std::string scheme;  // "http" or "ws", lower case
  std::string host;    // "127.0.0.1"
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"

  std::string host_port() const;  // "127.0.0.1:8100"
};

// Parses "http://host[:port][/path][?query]" and the ws:// form. Other schemes (https, wss)
// are refused: the program reaches outside services through its HTTPS client instead.
Result<Url> parse_url(std::string_view text);

}  // namespace vantrel_iphone_lib::net
