#pragma once
// The public app-lookup web service that gives an app's icon by its bundle identifier:
// GET <base>/lookup?bundleId=<id, percent-encoded> → {"results":[{"artworkUrl60":"<icon>"}, ...]}.
//
//   auto icon = co_await command::lookup_icon("com.example.app");   // Result<std::string>
//
// The base address is a setting whose scheme is part of it. HTTPS verifies the server's
// certificate and host name; plain HTTP is accepted only for a loopback host (a local test
// service), so that no icon lookup leaves the machine unprotected. Lookups go through the
// program's HTTPS client (net/https_client.hpp), each bounded in time and size.

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::apple::command {

struct LookupSettings {
  std::string base_url = "https://itunes.apple.com";  // scheme and host, no path
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{30000};  // the whole transfer
  std::size_t body_limit = 4 * 1024 * 1024;  // bytes of one answer
};

LookupSettings lookup_settings();
void set_lookup_settings(LookupSettings settings);

// The address asked for `bundle_id` under the settings' base: "<base>/lookup?bundleId=<encoded>".
// Fails for a base that is not https, or http with a host other than 127.0.0.1, ::1 or localhost.
Result<std::string> lookup_address(const std::string& base_url, std::string_view bundle_id);

// The text of `artworkUrl60` of the first result; an error for every other outcome (no answer,
// a status outside 200-299, a body that is not JSON, no or an empty `results`, no such text).
boost::asio::awaitable<Result<std::string>> lookup_icon(std::string bundle_id);

}  // namespace vantrel_iphone_lib::apple::command
