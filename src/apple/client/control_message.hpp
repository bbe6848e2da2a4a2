#pragma once
// The control messages that the page sends inside a KeyEvent's `event` bytes (code 0). The first
// byte is the kind; numbers are big-endian. A message too short for the fields its kind reads
// is dropped (none), as is an empty one.
//
//   if (auto msg = client::parse_control_message(event.event)) {
//     if (auto* touch = std::get_if<client::TouchReport>(&*msg)) ...
//   }

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace vantrel_iphone_lib::apple::client {

// Kind 0, 14 bytes: a key of the Android key-event constants and its meta state.
struct KeyReport {
  std::uint8_t action = 0;  // 0 key down; any other value is ignored by the input task
  std::uint32_t key_code = 0;
  std::uint32_t meta_state = 0;
  bool operator==(const KeyReport&) const = default;
};

// Kind 1, 5 + n bytes: n as a 32-bit length, then the text; invalid UTF-8 becomes U+FFFD.
struct TextReport {
  std::string text;
  bool operator==(const TextReport&) const = default;
};

// Kind 2, at least 22 bytes: a touch in the pixels of the picture the page shows.
struct TouchReport {
  std::uint8_t action = 0;  // 0 down, 1 up, 2 move; other values do nothing
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint16_t frame_width = 0;   // of the picture in which x and y were taken
  std::uint16_t frame_height = 0;
  bool operator==(const TouchReport&) const = default;
};

// Kind 3, at least 17 bytes: a wheel step; only the vertical value (bytes 15-16) is read.
struct ScrollReport {
  std::uint16_t vertical = 0;
  bool operator==(const ScrollReport&) const = default;
};

inline constexpr std::uint16_t kScrollAway = 0x7FFF;    // wheel turned away from the user
inline constexpr std::uint16_t kScrollTowards = 0x8001;  // wheel turned towards the user

// Any other kind (the page's back report, kind 4, among them): nothing happens.
struct OtherMessage {
  std::uint8_t kind = 0;
  bool operator==(const OtherMessage&) const = default;
};

using ControlMessage = std::variant<KeyReport, TextReport, TouchReport, ScrollReport, OtherMessage>;

std::optional<ControlMessage> parse_control_message(std::span<const std::uint8_t> event);

}  // namespace vantrel_iphone_lib::apple::client
