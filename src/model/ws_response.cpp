/*
 * Writes and reads the WsResponse record. Writing appends the members by hand in a fixed order,
 * while reading first locates them through kShape and then converts them by index, so the
 * positions in kMembers must match the numbers given to Fields.
 */
#include "model/ws_response.hpp"

#include <array>

#include "model/json_record.hpp"
#include "model/key_event.hpp"

namespace vantrel_iphone_lib::model {

namespace {

constexpr std::array<std::string_view, 3> kMembers = {"code", "message", "data"};
// The mask marks required members by position: 0b011 sets bits 0 and 1, code and message, and
// leaves data optional.
constexpr json_record::Shape kShape{"WsResponse", kMembers, 0b011, false};

}  // namespace

void WsResponse::write_json(std::string& out) const {
  out += "{\"code\":";
  json_record::write_int(out, code);
  out += ",\"message\":";
  json_record::write_text(out, message);
  out += ",\"data\":";
  json_record::write_optional_value(out, data);
  out += '}';
}

std::string WsResponse::to_json_text() const {
  std::string out;
  write_json(out);
  return out;
}

std::string WsResponse::debug() const {
  return fmt::format("WsResponse {{ code: {}, message: {}, data: {} }}", code, debug_quote(message),
                     json_record::debug_value(data));
}

Result<WsResponse> read_ws_response(const nlohmann::json& value, const json_read::Document* doc) {
  // Holds pointers, not copies, so find_members must fill it before Fields reads through it.
  std::array<const nlohmann::json*, kMembers.size()> found{};
  if (auto r = json_record::find_members(kShape, value, doc, found); !r) return std::unexpected(r.error());
  WsResponse out;
  auto read = json_record::Fields(kShape, found).i32(0, out.code).text(1, out.message).value(2, out.data).result();
  if (!read) return std::unexpected(read.error());
  return out;
}

}  // namespace vantrel_iphone_lib::model
