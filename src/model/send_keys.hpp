#pragma once
// The body of WebDriverAgent's key-typing request: {"value":["a","b"],"frequency":60}.
//   auto req = model::send_keys_json_body(std::move(req), {{"hello"}, 60});
// A body that cannot be written turns the request into a failed one (req.error), so that
// sending it fails with that error.

#include <cstdint>
#include <string>
#include <vector>

#include "net/http_request.hpp"

namespace vantrel_iphone_lib::model {

struct SendKeys {
  std::vector<std::string> value;
  std::uint8_t frequency = 0;
};

// Sets the body to the JSON of `keys` and adds Content-Type "application/json" when the
// request has no Content-Type yet.
net::HttpRequest send_keys_json_body(net::HttpRequest request, const SendKeys& keys);

}  // namespace vantrel_iphone_lib::model
