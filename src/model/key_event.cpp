#include "model/key_event.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "model/json_read.hpp"
#include "model/json_record.hpp"

namespace vantrel_iphone_lib::model {

using nlohmann::json;
namespace jr = json_read;

std::shared_ptr<const KeyEvent> KeyEvent::into_shared(KeyEvent event) {
  return std::make_shared<const KeyEvent>(std::move(event));
}

namespace {

constexpr std::array<std::string_view, 9> kMembers = {
    "code", "serial", "size_scale", "bit_rate", "screen_model",
    "fps_model", "delay", "screen_off", "event"};

// Reads member `index` from `value` into the record.
Result<> read_member(KeyEvent& out, std::size_t index, const json& value) {
  auto assign = [](auto& field, auto result) -> Result<> {
    if (!result) return std::unexpected(result.error());
    field = std::move(*result);
    return {};
  };
  switch (index) {
    case 0: return assign(out.code, jr::read_u8(value));
    case 1: return assign(out.serial, jr::read_string(value));
    case 2: return assign(out.size_scale, jr::read_u64(value));
    case 3: return assign(out.bit_rate, jr::read_u64(value));
    case 4: return assign(out.screen_model, jr::read_u8(value));
    case 5: return assign(out.fps_model, jr::read_i32(value));
    case 6: return assign(out.delay, jr::read_u64(value));
    case 7: return assign(out.screen_off, jr::read_u8(value));
    default: return assign(out.event, jr::read_bytes(value));
  }
}

}  // namespace

Result<KeyEvent> read_key_event(const json& value) {
  KeyEvent out;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      auto it = value.find(kMembers[i]);
      if (it == value.end()) return std::unexpected(jr::missing_field(kMembers[i]));
      if (auto r = read_member(out, i, *it); !r) return std::unexpected(r.error());
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() != kMembers.size())
      return failf("invalid length {}, expected struct KeyEvent with 9 elements", value.size());
    for (std::size_t i = 0; i < kMembers.size(); ++i)
      if (auto r = read_member(out, i, value[i]); !r) return std::unexpected(r.error());
    return out;
  }
  return std::unexpected(jr::invalid_type(value, "struct KeyEvent"));
}

Result<std::vector<KeyEvent>> read_key_events(const json& value) {
  return json_record::read_list<KeyEvent>(value, [](const json& element) { return read_key_event(element); });
}

Result<KeyEvent> parse_key_event(std::string_view text) {
  auto value = jr::parse(text);
  if (!value) return std::unexpected(value.error());
  return read_key_event(*value);
}

std::string key_event_to_json(const KeyEvent& e) {
  nlohmann::ordered_json out;
  out["code"] = e.code;
  out["serial"] = e.serial;
  out["size_scale"] = e.size_scale;
  out["bit_rate"] = e.bit_rate;
  out["screen_model"] = e.screen_model;
  out["fps_model"] = e.fps_model;
  out["delay"] = e.delay;
  out["screen_off"] = e.screen_off;
  out["event"] = e.event;
  return jr::dump(out);
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string debug_string(const KeyEvent& e) {
  return fmt::format(
      "KeyEvent {{ code: {}, serial: {}, size_scale: {}, bit_rate: {}, screen_model: {}, "
      "fps_model: {}, delay: {}, screen_off: {}, event: [{}] }}",
      e.code, debug_quote(e.serial), e.size_scale, e.bit_rate, e.screen_model, e.fps_model,
      e.delay, e.screen_off, fmt::join(e.event, ", "));
}

std::string debug_string(const std::vector<KeyEvent>& events) {
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(events[i]);
  }
  out += "]";
  return out;
}

}  // namespace vantrel_iphone_lib::model
