/*
 * Reads typed values out of JSON and parses JSON text, reporting failures as Error values. The
 * typed readers check the stored JSON type before they extract anything, and the integer ones
 * share a single range check. Both parse functions can follow the parser's events with a stack
 * holding one entry per open object, which keeps equal names in different objects apart. One stops
 * at the first repeated name, while the other finishes and records the repeats by object address
 * for later lookup.
 */
#include "model/json_read.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel_iphone_lib::model::json_read {

using nlohmann::json;

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    // Going through dump quotes and escapes the text, so quotes or control characters inside the
    // value cannot blur the error message.
    case json::value_t::string: return fmt::format("string {}", dump(value));
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      const char* kind = value.is_number_float() ? "floating point" : "integer";
      return fmt::format("{} `{}`", kind, value.dump());
    }
    case json::value_t::object: return "map";
    case json::value_t::array: return "sequence";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "unknown value";
}

Error invalid_type(const json& value, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe(value), expected)};
}

Error missing_field(std::string_view name) {
  return Error{fmt::format("missing field `{}`", name)};
}

namespace {

// Shared by the integer readers: the JSON type is tested first, then the range, and the cast comes
// only once the value is known to fit. For u8, 300 fails 300 <= 255 and gives "invalid value:
// integer `300`, expected u8".
template <class Int>
Result<Int> read_integer(const json& value, std::string_view type_name) {
  // True for signed and unsigned storage but not for floats, so 5.0 is refused even though its
  // value is whole. An integer too large for 64 bits is refused here too, since the parser stores
  // it as a float.
  if (!value.is_number_integer()) return std::unexpected(invalid_type(value, type_name));
  bool fits = false;
  // The two storage forms are compared in their own types. Reading a large unsigned value as int64
  // first could turn it negative and spoil the range check.
  if (value.is_number_unsigned()) {
    fits = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
  } else {
    // The v >= 0 test must come before the cast: -1 converted to uint64 becomes the largest value
    // and would pass as a u64.
    auto v = value.get<std::int64_t>();
    if constexpr (std::is_signed_v<Int>)
      fits = v >= std::numeric_limits<Int>::min() && v <= std::numeric_limits<Int>::max();
    else
      fits = v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<Int>::max();
  }
  if (!fits) return failf("invalid value: integer `{}`, expected {}", value.dump(), type_name);
  return value.is_number_unsigned() ? static_cast<Int>(value.get<std::uint64_t>())
                                    : static_cast<Int>(value.get<std::int64_t>());
}

}  // namespace

Result<std::uint8_t> read_u8(const json& v) { return read_integer<std::uint8_t>(v, "u8"); }
Result<std::uint16_t> read_u16(const json& v) { return read_integer<std::uint16_t>(v, "u16"); }
Result<std::uint32_t> read_u32(const json& v) { return read_integer<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> read_u64(const json& v) { return read_integer<std::uint64_t>(v, "u64"); }
Result<std::int32_t> read_i32(const json& v) { return read_integer<std::int32_t>(v, "i32"); }
Result<std::int64_t> read_i64(const json& v) { return read_integer<std::int64_t>(v, "i64"); }

Result<bool> read_bool(const json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::string> read_string(const json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<std::optional<std::string>> read_optional_string(const json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  auto text = read_string(value);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The first element that is not a u8 fails the whole read, and its error does not say at which
// index it stood. An empty array gives an empty vector.
Result<std::vector<std::uint8_t>> read_bytes(const json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (const auto& element : value) {
    auto byte = read_u8(element);
    if (!byte) return std::unexpected(byte.error());
    bytes.push_back(*byte);
  }
  return bytes;
}

namespace {

// Not derived from json::exception, so parse can catch it separately and pass its message on
// without looking for a library tag.
struct DuplicateKey : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the page and the
// log only need what follows.
std::string strip_exception_tag(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace

// Both kinds of exception are turned into an Error here. Without the duplicate check no callback
// is installed, and the later of two equal names wins.
Result<json> parse(std::string_view text, bool reject_duplicate_keys) {
  try {
    if (!reject_duplicate_keys) return json::parse(text);
    // The parser reports every key as it reads it; one set of seen keys per open object.
    std::vector<std::set<std::string>> open_objects;
    json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
      switch (event) {
        case json::parse_event_t::object_start: open_objects.emplace_back(); break;
        case json::parse_event_t::object_end: open_objects.pop_back(); break;
        case json::parse_event_t::key: {
          const auto& key = parsed.get_ref<const std::string&>();
          // insert reports false when the name is already in the innermost open object's set.
          // {"a":{"k":1},"b":{"k":2}} passes, because each inner object starts with a fresh set.
          // Throwing is what stops the parser early.
          if (!open_objects.back().insert(key).second)
            throw DuplicateKey(fmt::format("duplicate field `{}`", key));
          break;
        }
        default: break;
      }
      // Returning false would make the parser drop the value just reported.
      return true;
    };
    return json::parse(text, check);
  } catch (const DuplicateKey& e) {
    return fail(e.what());
  } catch (const json::exception& e) {
    return fail(strip_exception_tag(e.what()));
  }
}

// Looks the object up by the address of its member storage, so it must be reached through this
// document's value; a copy has other storage and finds nothing.
const std::string* Document::repeated_name(const json& object) const {
  if (repeated.empty() || !object.is_object()) return nullptr;
  auto it = repeated.find(object.get_ptr<const json::object_t*>());
  return it == repeated.end() ? nullptr : &it->second;
}

// Runs the parser with a callback that tracks names per object. If parsing fails, the repeats
// noted so far are discarded together with the document.
Result<Document> parse_document(std::string_view text) {
  Document doc;
  // Names seen so far in each open object, and the first one it repeated. An object's address
  // stays its own when the finished value moves into its parent: only the handle moves.
  struct Open {
    std::vector<std::string> names;  // a few names are found fastest in a row
    std::unordered_set<std::string> many;
    std::optional<std::string> repeat;

    // Returns whether the name is new to this object. Up to 16 names are searched in the vector;
    // the 17th new one moves them all into the set, and from then on only the set is consulted.
    // The strings left in the vector are moved-from and must not be read again.
    bool first_time(const std::string& name) {
      if (many.empty()) {
        if (std::find(names.begin(), names.end(), name) != names.end()) return false;
        names.push_back(name);
        if (names.size() > 16) many.insert(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
        return true;
      }
      return many.insert(name).second;
    }
  };
  std::vector<Open> open_objects;
  json::parser_callback_t note = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::key: {
        auto& current = open_objects.back();
        const auto& name = parsed.get_ref<const std::string&>();
        // Only the first repeat is kept: for a, b, b, a the recorded name is b.
        if (!current.first_time(name) && !current.repeat) current.repeat = name;
        break;
      }
      case json::parse_event_t::object_end:
        // The address is taken at the object's end, when parsed is the finished object. This has
        // to happen before pop_back, which destroys the entry holding the name.
        if (open_objects.back().repeat)
          doc.repeated.emplace(parsed.get_ptr<const json::object_t*>(), std::move(*open_objects.back().repeat));
        open_objects.pop_back();
        break;
      default: break;
    }
    return true;
  };
  try {
    doc.value = json::parse(text, note);
  } catch (const json::exception& e) {
    return fail(strip_exception_tag(e.what()));
  }
  return doc;
}

// The replace handler matters because the default one throws on invalid UTF-8. Members come out
// sorted by name here, whereas the ordered_json overload writes them in insertion order.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vantrel_iphone_lib::model::json_read
