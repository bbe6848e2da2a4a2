/*
 * Cuts an address into its parts from left to right: "://" ends the scheme, the first "/" or "?"
 * ends the authority, and the port is split off what remains. The first broken rule returns an
 * error, so a caller gets a filled Url or none.
 */
#include "net/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vantrel_iphone_lib::net {

std::string Url::host_port() const { return host + ":" + std::to_string(port); }

Result<Url> parse_url(std::string_view text) {
  Url url;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return failf("invalid URL (no scheme): {}", text);
  url.scheme.assign(text.substr(0, sep));
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::uint16_t default_port = 80;
  if (url.scheme != "http" && url.scheme != "ws")
    return failf("unsupported URL scheme: {}", url.scheme);
  auto rest = text.substr(sep + 3);
  auto path_at = rest.find_first_of("/?");
  auto authority = rest.substr(0, path_at);
  if (path_at == std::string_view::npos) {
    url.target = "/";
  } else {
    url.target.assign(rest.substr(path_at));
    if (url.target.front() == '?') url.target.insert(url.target.begin(), '/');
  }
  if (authority.find('@') != std::string_view::npos)
    return failf("invalid URL (user info is not supported): {}", text);
  auto parse_port = [&](std::string_view port_text) -> bool {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The end check refuses "80x", where from_chars stops early; the range check must precede the
    // narrowing cast, or 65537 would become 1.
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port == 0 || port > 65535)
      return false;
    url.port = static_cast<std::uint16_t>(port);
    return true;
  };
  url.port = default_port;
  std::string_view host = authority;
  std::string_view port_part;
  bool has_port = false;
  // Brackets are handled first because the colons inside belong to the host: "[::1]:81" gives
  // "::1" and 81.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return failf("invalid URL host: {}", text);
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return failf("invalid URL host: {}", text);
      has_port = true;
      port_part = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    has_port = true;
    port_part = authority.substr(colon + 1);
  }
  // has_port tells "h:" from "h": the first fails on its empty port, the second keeps 80.
  if (has_port && !parse_port(port_part)) return failf("invalid URL port: {}", text);
  if (host.empty()) return failf("invalid URL (no host): {}", text);
  url.host.assign(host);
  return url;
}

}  // namespace vantrel_iphone_lib::net
