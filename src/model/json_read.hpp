#pragma once
// Reading typed values out of parsed JSON with errors that say what was found and what was
// expected ("invalid type: string \"x\", expected u8", "missing field `delay`"). The records,
// the command arguments and the settings all read their JSON through these, so that every
// rejection the page or a peer sees is worded the same way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::model::json_read {

// How a value shows in an error: `string "x"`, `integer `5``, `floating point `1.5``,
// `boolean `true``, `null`, `map`, `sequence`.
std::string describe(const nlohmann::json& value);

// "invalid type: {describe(value)}, expected {expected}"
Error invalid_type(const nlohmann::json& value, std::string_view expected);
// "missing field `{name}`"
Error missing_field(std::string_view name);

// Integers are read only from JSON integers inside the type's range; a float, a negative value
// for an unsigned type or a value that does not fit is an error, never narrowed.
Result<std::uint8_t> read_u8(const nlohmann::json& value);
Result<std::uint16_t> read_u16(const nlohmann::json& value);
Result<std::uint32_t> read_u32(const nlohmann::json& value);
Result<std::uint64_t> read_u64(const nlohmann::json& value);
Result<std::int32_t> read_i32(const nlohmann::json& value);
Result<std::int64_t> read_i64(const nlohmann::json& value);
Result<bool> read_bool(const nlohmann::json& value);
Result<std::string> read_string(const nlohmann::json& value);
// null gives an absent text.
Result<std::optional<std::string>> read_optional_string(const nlohmann::json& value);
// A JSON array of numbers from 0 to 255.
Result<std::vector<std::uint8_t>> read_bytes(const nlohmann::json& value);

// Parses a whole JSON text: blanks around the value are allowed, anything else after it is not.
// With reject_duplicate_keys, an object that names a key twice is an error ("duplicate field
// `k`"). The error text is the parser's own message.
Result<nlohmann::json> parse(std::string_view text, bool reject_duplicate_keys = false);

// A parsed text that remembers which of its objects named a member more than once. The value
// keeps the later of two equal names (what a JSON value inside a record keeps); a record reader
// refuses such an object when it is the record itself (model/json_record.hpp). Move-only: the
// objects are known by their place in `value`.
struct Document {
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  nlohmann::json value;
  // The first name that an object repeats, keyed by the object.
  std::unordered_map<const void*, std::string> repeated;

  // The name `object` repeats; nullptr when it repeats none (or is not part of this document).
  const std::string* repeated_name(const nlohmann::json& object) const;
};

// Parses a whole JSON text like parse(), recording repeated names instead of failing on them.
Result<Document> parse_document(std::string_view text);

// Writes a value as compact JSON. Text that is not valid UTF-8 is written with replacement
// characters instead of failing.
std::string dump(const nlohmann::json& value);
std::string dump(const nlohmann::ordered_json& value);

}  // namespace vantrel_iphone_lib::model::json_read
