#pragma once
// The bodies of WebDriverAgent's key-typing request: {"value":["a","b"],"frequency":60}, and the
// single-key form {"value":["a"]} that every key of the page's keyboard sends.
//   auto req = model::send_keys_json_body(std::move(req), {{"hello"}, 60});
//   auto body = model::action_keys_body("\t");   // {"value":["\t"]}
// A body that cannot be written turns the request into a failed one (req.error), so that
// sending it fails with that error.
//
// The bodies are written directly, not through a JSON tree (one key event of a wall of phones is
// one such body per phone), and read exactly as the JSON library writes them: only the double
// quote, the backslash and control characters escaped, UTF-8 kept as it is, and a text that is
// not UTF-8 (a stray byte, an overlong form, an encoded surrogate) fails with the library's
// own error text instead of changing what gets typed on the phone.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_request.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::model {

struct SendKeys {
  std::vector<std::string> value;
  std::uint8_t frequency = 0;
};

// Appends `text` as a JSON string; fails, leaving `out` as it was, where `text`
// is not UTF-8.
Result<void> append_json_text(std::string& out, std::string_view text);

// {"value":[text]}.
Result<std::string> action_keys_body(std::string_view text);

// Sets the body to the JSON of `keys` and adds Content-Type "application/json" when the
// request has no Content-Type yet.
net::HttpRequest send_keys_json_body(net::HttpRequest request, const SendKeys& keys);

}  // namespace vantrel_iphone_lib::model
