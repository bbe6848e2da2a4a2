/*
 * Turns JSON into KeyEvent records and writes them back as JSON or as debug text. A text goes
 * first through PlainKeyEvent, a scanner that yields a complete record or nothing; on nothing, the
 * same text is parsed into a tree and handed to read_key_event, which also names what is wrong.
 * The order of kMembers ties the readers together: a member's position there is its index in both
 * switches, its slot in the array form and its bit in the scanner's mask.
 */
#include "model/key_event.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "model/json_read.hpp"
#include "model/json_record.hpp"

namespace vantrel_iphone_lib::model {

using nlohmann::json;
namespace jr = json_read;

// Takes the record by value so that a caller can move it in; the serial and the event bytes are
// then handed over instead of copied.
std::shared_ptr<const KeyEvent> KeyEvent::into_shared(KeyEvent event) {
  return std::make_shared<const KeyEvent>(std::move(event));
}

namespace {

// A name added or moved here needs the same change in read_member and PlainKeyEvent::value, since
// nothing ties their case numbers to the names at compile time.
constexpr std::array<std::string_view, 9> kMembers = {
    "code", "serial", "size_scale", "bit_rate", "screen_model",
    "fps_model", "delay", "screen_off", "event"};

// Reads member `index` from `value` into the record.
Result<> read_member(KeyEvent& out, std::size_t index, const json& value) {
  // A failed read returns its error before the field is touched. Field and result types differ by
  // member, hence the generic parameters.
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

// Reads the one shape the page sends, without building a JSON tree: an object of the nine
// members, each once, in any order, with plain ASCII text for the serial and integers written
// plainly. Anything else (another form, a member missing, unknown or repeated, escapes, numbers
// out of range or written another way, malformed text) answers none, and the general reader
// then decides, with its own error texts. What this reads, the general reader reads alike.
class PlainKeyEvent {
 public:
  explicit PlainKeyEvent(std::string_view text) : s_(text) {}

  std::optional<KeyEvent> read() {
    KeyEvent out;
    unsigned seen = 0;
    if (!take('{')) return std::nullopt;
    for (;;) {
      auto key = plain_string();
      if (!key || !take(':')) return std::nullopt;
      auto index = std::find(kMembers.begin(), kMembers.end(), *key) - kMembers.begin();
      // The size test comes first, so an unknown name is refused before its index is used as a
      // shift. A second "code" finds bit 0 already set and is refused too.
      if (index == static_cast<long>(kMembers.size()) || (seen & (1u << index))) return std::nullopt;
      seen |= 1u << index;
      if (!value(out, static_cast<std::size_t>(index))) return std::nullopt;
      if (take(',')) continue;
      if (take('}')) break;
      return std::nullopt;
    }
    skip_space();
    // Nine members make the full mask (1 << 9) - 1 = 511. With delay (bit 6) missing, seen is 511
    // - 64 = 447 and the read fails, as it does when anything but white space follows the closing
    // brace.
    if (i_ != s_.size() || seen != (1u << kMembers.size()) - 1) return std::nullopt;
    return out;
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // On a mismatch only white space has been consumed, so a caller can try one character after
  // another, as read() does with the comma and the closing brace.
  bool take(char c) {
    skip_space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  std::optional<std::string_view> plain_string() {
    if (!take('"')) return std::nullopt;
    auto start = i_;
    for (; i_ < s_.size(); ++i_) {
      auto c = static_cast<unsigned char>(s_[i_]);
      // i_++ gives the position of the closing quote for the length and then steps past it. The
      // view points into the source text, so the serial must be copied out.
      if (c == '"') return s_.substr(start, i_++ - start);
      if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
    }
    return std::nullopt;
  }
  // A whole number of at most 18 digits without a leading zero (or 0 itself), optionally
  // negative, that no fraction or exponent follows.
  std::optional<std::int64_t> integer() {
    skip_space();
    bool negative = i_ < s_.size() && s_[i_] == '-';
    if (negative) ++i_;
    auto start = i_;
    // Eighteen digits reach at most 999999999999999999, below the int64 limit of about 9.22e18, so
    // v cannot overflow. A 19th digit stays unread and is refused below, which leaves longer
    // numbers to the general reader.
    std::int64_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9' && i_ - start < 18) v = v * 10 + (s_[i_++] - '0');
    auto digits = i_ - start;
    if (digits == 0 || (digits > 1 && s_[start] == '0') || (negative && v == 0)) return std::nullopt;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E' || (s_[i_] >= '0' && s_[i_] <= '9')))
      return std::nullopt;
    return negative ? -v : v;
  }
  template <class Int>
  bool integer_into(Int& field) {
    // The lower bound is compared signed, the upper one unsigned with negatives raised to 0 so
    // that they do not wrap to huge values. For a uint8_t field -1 fails the first test and 256
    // the second; for int32_t -5 passes both.
    auto v = integer();
    if (!v || *v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        static_cast<std::uint64_t>(std::max<std::int64_t>(*v, 0)) > std::numeric_limits<Int>::max())
      return false;
    field = static_cast<Int>(*v);
    return true;
  }
  bool value(KeyEvent& out, std::size_t index) {
    switch (index) {
      case 0: return integer_into(out.code);
      case 1: {
        auto serial = plain_string();
        if (!serial) return false;
        out.serial = std::string(*serial);
        return true;
      }
      case 2: return integer_into(out.size_scale);
      case 3: return integer_into(out.bit_rate);
      case 4: return integer_into(out.screen_model);
      case 5: return integer_into(out.fps_model);
      case 6: return integer_into(out.delay);
      case 7: return integer_into(out.screen_off);
      default: {
        if (!take('[')) return false;
        // An empty list is complete here and leaves event empty. Past this test a number must
        // follow the bracket and each comma, so [1,] is refused.
        if (take(']')) return true;
        out.event.reserve(32);  // the page's control messages: at most 32 bytes, one allocation
        do {
          std::uint8_t byte = 0;
          if (!integer_into(byte)) return false;
          out.event.push_back(byte);
        } while (take(','));
        return take(']');
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Result<KeyEvent> read_key_event(const json& value) {
  KeyEvent out;
  if (value.is_object()) {
    // Going by kMembers and not by the order in the JSON makes the error name the first faulty
    // member in that order.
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
  // Every key event of the page passes here, hundreds at once when the page drives a wall of
  // phones: the page's own shape is read directly.
  if (auto plain = PlainKeyEvent(text).read()) return std::move(*plain);
  auto value = jr::parse(text);
  if (!value) return std::unexpected(value.error());
  return read_key_event(*value);
}

std::string key_event_to_json(const KeyEvent& e) {
  // The ordered form keeps members as inserted, where plain nlohmann::json would sort them by
  // name. The event bytes become an array of numbers, such as [1,2].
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
