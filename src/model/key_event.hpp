#pragma once
// One input or control message from the page for one phone: what the client-center WebSocket
// carries and what an action list is made of.
//
// JSON forms read: an object with all nine members (others ignored), or an array of the nine
// values in member order. Numbers must fit their member's type; nothing is narrowed.
//   auto ev = model::parse_key_event(text);          // Result<KeyEvent>, error names the fault
//   fmt::format("{}", *ev)                            // debug form: KeyEvent { code: 0, ... }

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::model {

struct KeyEvent {
  std::uint8_t code = 0;          // 0 control message in `event`, 1 stream parameters, 2 screen off
  std::string serial;             // the phone the page meant
  std::uint64_t size_scale = 0;   // index of the stream size
  std::uint64_t bit_rate = 0;     // index of the stream quality
  std::uint8_t screen_model = 0;  // stream mode selector
  std::int32_t fps_model = 0;     // requested frame rate, 0 for the default
  std::uint64_t delay = 0;        // milliseconds to wait before the message is carried out
  std::uint8_t screen_off = 0;    // screen-off flag
  std::vector<std::uint8_t> event;  // the control message, first byte its kind

  bool operator==(const KeyEvent&) const = default;

  // Moves a parsed record into the shared form a phone's input channel carries.
  static std::shared_ptr<const KeyEvent> into_shared(KeyEvent event);
};

using SharedKeyEvent = std::shared_ptr<const KeyEvent>;

// Reads one record from parsed JSON (object or array form).
Result<KeyEvent> read_key_event(const nlohmann::json& value);
// Reads a JSON array of records, as the command `action_play` takes them.
Result<std::vector<KeyEvent>> read_key_events(const nlohmann::json& value);
// Parses a JSON text holding one record.
Result<KeyEvent> parse_key_event(std::string_view text);

// The JSON object form, members in order.
std::string key_event_to_json(const KeyEvent& event);

// Debug forms, used in logs: KeyEvent { code: 0, serial: "x", ..., event: [1, 2] }, and a list
// as [KeyEvent { ... }, KeyEvent { ... }].
std::string debug_string(const KeyEvent& event);
std::string debug_string(const std::vector<KeyEvent>& events);

// Text between double quotes with the usual escapes, as debug forms show texts.
std::string debug_quote(std::string_view text);

}  // namespace vantrel_iphone_lib::model

template <>
struct fmt::formatter<vantrel_iphone_lib::model::KeyEvent> : fmt::formatter<std::string> {
  auto format(const vantrel_iphone_lib::model::KeyEvent& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(vantrel_iphone_lib::model::debug_string(e), ctx);
  }
};
