// Fuzzes the Open API's records with what any client (or the page) may send: every text is read
// as each record and matched as an action; whatever reads is written and must read back as the
// same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/json_read.hpp"
#include "model/ws_response.hpp"
#include "open_api/actions.hpp"
#include "open_api/records.hpp"

namespace open_api = vantrel_iphone_lib::open_api;
namespace jr = vantrel_iphone_lib::model::json_read;
using nlohmann::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A record turned into JSON values reads back as itself.
template <class T, class Read>
void values_round_trip(const std::vector<T>& records, Read read) {
  json list = json::array();
  for (const auto& r : records) list.push_back(open_api::to_value(r));
  auto again = read(json::parse(jr::dump(list)));
  check(again && *again == records);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The action match never finds a name in a text that does not lower-case to it.
  if (auto action = open_api::match_action(text)) check(open_api::lower_case_action(text) == open_api::action_info(*action).name);

  if (auto request = open_api::parse_ws_request(text)) {
    auto again = open_api::parse_ws_request(open_api::to_json_text(*request));
    check(again && *again == *request);
    (void)open_api::match_action(request->action);
    if (request->data) (void)open_api::read_data(*request->data);
  }
  if (auto result = open_api::parse_to_result(text)) {
    auto again = open_api::parse_to_result(open_api::to_json_text(*result));
    check(again && *again == *result);
  }

  // The records read from a JSON value (a request's or a reply's data).
  auto doc = jr::parse_document(text);
  if (!doc) return 0;
  const json& value = doc->value;
  if (auto response = vantrel_iphone_lib::model::read_ws_response(value, &*doc)) {
    auto again = vantrel_iphone_lib::model::read_ws_response(json::parse(response->to_json_text()));
    check(again && *again == *response);
  }
  // Reading a value is reading its compact text.
  auto params = open_api::read_data(value);
  auto from_text = open_api::read_data(json::parse(jr::dump(value)));
  check(params.has_value() == from_text.has_value() && (!params || *params == *from_text));
  if (auto devices = open_api::read_device_list(value)) values_round_trip(*devices, open_api::read_device_list);
  if (auto param = open_api::read_web_param(value)) {
    auto again = open_api::read_web_param(open_api::to_value(*param));
    check(again && *again == *param);
  }
  if (auto tasks = open_api::read_action_create_list(value)) values_round_trip(*tasks, open_api::read_action_create_list);
  if (auto tasks = open_api::read_autojs_create_list(value)) values_round_trip(*tasks, open_api::read_autojs_create_list);
  return 0;
}
