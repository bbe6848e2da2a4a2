/*
 * Converts client messages to and from JSON. Text is parsed first, then the value's shape is
 * checked, and both accepted shapes end in read_members, which does the typed reads. The first
 * failure is returned as it came, so no partly filled message gets out.
 */
#include "model/client_message.hpp"

#include <nlohmann/json.hpp>

#include "model/json_read.hpp"

namespace vantrel_iphone_lib::model {

namespace jr = json_read;

std::string ClientMessage::serialize(const ClientMessage& m) {
  // An ordered object keeps insertion order; a plain json object would sort num_content before
  // str_content.
  nlohmann::ordered_json out;
  out["code"] = m.code;
  out["str_content"] = m.str_content;
  out["num_content"] = m.num_content;
  return jr::dump(out);
}

namespace {

Result<ClientMessage> read_members(const nlohmann::json& code, const nlohmann::json& str,
                                   const nlohmann::json& num) {
  ClientMessage out;
  auto c = jr::read_u8(code);
  if (!c) return std::unexpected(c.error());
  auto s = jr::read_string(str);
  if (!s) return std::unexpected(s.error());
  auto n = jr::read_u32(num);
  if (!n) return std::unexpected(n.error());
  return ClientMessage{*c, std::move(*s), *n};
}

}  // namespace

Result<ClientMessage> read_client_message(const nlohmann::json& value) {
  if (value.is_object()) {
    // Presence is checked before indexing, because operator[] on a const json object must not be
    // given a missing key.
    for (const char* name : {"code", "str_content", "num_content"})
      if (!value.contains(name)) return std::unexpected(jr::missing_field(name));
    return read_members(value["code"], value["str_content"], value["num_content"]);
  }
  if (value.is_array()) {
    if (value.size() != 3)
      return failf("invalid length {}, expected struct ClientMessage with 3 elements",
                   value.size());
    return read_members(value[0], value[1], value[2]);
  }
  return std::unexpected(jr::invalid_type(value, "struct ClientMessage"));
}

Result<ClientMessage> parse_client_message(std::string_view text) {
  auto value = jr::parse(text);
  if (!value) return std::unexpected(value.error());
  return read_client_message(*value);
}

}  // namespace vantrel_iphone_lib::model
