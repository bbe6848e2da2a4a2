#include "model/send_keys.hpp"

#include <nlohmann/json.hpp>

namespace vantrel_iphone_lib::model {

net::HttpRequest send_keys_json_body(net::HttpRequest request, const SendKeys& keys) {
  nlohmann::ordered_json body;
  body["value"] = keys.value;
  body["frequency"] = keys.frequency;
  try {
    // Strict writing: a text that is not UTF-8 is an error of the request, not a silent change
    // of what gets typed on the phone.
    request.body = body.dump();
  } catch (const nlohmann::json::exception& e) {
    request.error = Error{e.what()};
    return request;
  }
  if (!request.has_header("Content-Type")) request.header("Content-Type", "application/json");
  return request;
}

}  // namespace vantrel_iphone_lib::model
