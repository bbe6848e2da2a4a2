/*
 * Builds the lookup address for a bundle identifier, sends the request and digs the icon's address
 * out of the JSON answer. A lookup works on its own copy of the shared settings, so a change made
 * meanwhile applies to later lookups. The answer is narrowed step by step, from status to JSON,
 * `results`, first entry and text, and the first step that fails ends the lookup with an error.
 */
#include "apple/command/app_lookup.hpp"

#include <nlohmann/json.hpp>

#include "apple/settings_cell.hpp"
#include "model/json_read.hpp"
#include "net/https_client.hpp"

namespace vantrel_iphone_lib::apple::command {

namespace asio = boost::asio;

namespace {

// RFC 3986 unreserved characters stay; every other byte becomes %XX.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // `unsigned char` keeps bytes from 0x80 up positive; with a signed type `c >> 4` could become a
  // negative index. The byte 0xE4 gives kHex[14] and kHex[4], so "%E4".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

LookupSettings lookup_settings() { return settings_cell_of<LookupSettings>().get(); }
void set_lookup_settings(LookupSettings settings) { settings_cell_of<LookupSettings>().set(std::move(settings)); }

Result<std::string> lookup_address(const std::string& base_url, std::string_view bundle_id) {
  if (!net::check_address(base_url))
    return failf("the lookup address {} is neither https nor a loopback http address", base_url);
  std::string address = base_url;
  while (address.ends_with('/')) address.pop_back();
  return address + "/lookup?bundleId=" + percent_encode(bundle_id);
}

asio::awaitable<Result<std::string>> lookup_icon(std::string bundle_id) {
  auto s = lookup_settings();
  auto url = lookup_address(s.base_url, bundle_id);
  if (!url) co_return std::unexpected(url.error());
  net::HttpsOptions options;
  options.connect_timeout = s.connect_timeout;
  options.timeout = s.timeout;
  options.reply_limit = s.body_limit;
  net::HttpsRequest request;
  request.url = std::move(*url);
  auto answer = co_await net::https_send(std::move(request), options);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) co_return failf("status {}", answer->status);
  auto body = model::json_read::parse(answer->body);
  if (!body) co_return std::unexpected(body.error());
  // `find` on a JSON value that is no object returns `end()`, so it may run before the type test.
  // The comparison with `end()` has to come before `results` is dereferenced.
  auto results = body->find("results");
  if (!body->is_object() || results == body->end() || !results->is_array())
    co_return fail("no results");
  // `front()` on an empty array is undefined, so this test must stay ahead of it.
  if (results->empty()) co_return fail("empty results");
  const auto& first = results->front();
  if (!first.is_object()) co_return fail("the first result is no object");
  auto icon = first.find("artworkUrl60");
  if (icon == first.end() || !icon->is_string()) co_return fail("no artworkUrl60");
  co_return icon->get<std::string>();
}

}  // namespace vantrel_iphone_lib::apple::command
