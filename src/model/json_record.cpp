/*
 * Maps JSON values onto record members and writes field values back as JSON text. Reading takes
 * two steps: find_members checks the outer shape and fills a table of pointers, then Fields
 * converts what those pointers name. The pointers lead into the JSON value itself, so it must stay
 * alive and unchanged until the fields are read. The writers append to the caller's string and
 * leave separators and member names to the caller.
 */
#include "model/json_record.hpp"

#include <iterator>

#include <fmt/format.h>

#include "model/key_event.hpp"

namespace vantrel_iphone_lib::model::json_record {

namespace jr = json_read;

Result<void> find_members(const Shape& shape, const json& value, const jr::Document* doc,
                          std::span<const json*> found) {
  const auto count = shape.members.size();
  if (value.is_object()) {
    if (doc) {
      // Tested before the members are looked up, so a repeated name is reported ahead of a missing
      // one, even if the record does not know that name.
      if (const std::string* name = doc->repeated_name(value))
        return failf("duplicate field `{}` (struct {})", *name, shape.name);
    }
    for (std::size_t i = 0; i < count; ++i) {
      auto it = value.find(shape.members[i]);
      found[i] = it == value.end() ? nullptr : &*it;
      // The shift binds tighter than the &, so this tests bit i: a mask of 5 (binary 101) requires
      // members 0 and 2. The mask has 32 bits, so i must stay below 32.
      if (!found[i] && (shape.required >> i & 1u))
        return failf("missing field `{}` (struct {})", shape.members[i], shape.name);
    }
    return {};
  }
  if (value.is_array()) {
    if (value.size() > count || (!shape.shorter_arrays && value.size() != count)) {
      if (shape.shorter_arrays)
        return failf("invalid length {}, expected struct {} with at most {} elements", value.size(), shape.name, count);
      return failf("invalid length {}, expected struct {} with {} elements", value.size(), shape.name, count);
    }
    // With three members and an array of two, found[2] becomes null and that field keeps its
    // default.
    for (std::size_t i = 0; i < count; ++i) found[i] = i < value.size() ? &value[i] : nullptr;
    return {};
  }
  return std::unexpected(jr::invalid_type(value, fmt::format("struct {}", shape.name)));
}

// Adds the place to the reader's message, as in "invalid type: integer `5`, expected a string
// (field `action` of struct WsRequest)". Setting error_ is also what makes later reads skip.
void Fields::fail_at(std::size_t i, const Error& e) {
  error_ = Error{fmt::format("{} (field `{}` of struct {})", e.message, shape_.members[i], shape_.name)};
}

Fields& Fields::value(std::size_t i, std::optional<json>& out) {
  return with(i, out, [](const json& v) -> Result<std::optional<json>> {
    // Without this case the optional would hold a JSON null, and debug_value would show Some(null)
    // instead of None.
    if (v.is_null()) return std::optional<json>();
    return std::optional<json>(v);
  });
}

Fields& Fields::texts(std::size_t i, std::vector<std::string>& out) {
  return with(i, out, [](const json& v) { return read_list<std::string>(v, jr::read_string); });
}

// Null gives an absent list, while [] gives a present but empty one.
Fields& Fields::optional_texts(std::size_t i, std::optional<std::vector<std::string>>& out) {
  return with(i, out, [](const json& v) -> Result<std::optional<std::vector<std::string>>> {
    if (v.is_null()) return std::optional<std::vector<std::string>>();
    auto list = read_list<std::string>(v, jr::read_string);
    if (!list) return std::unexpected(list.error());
    return std::optional<std::vector<std::string>>(std::move(*list));
  });
}

Fields& Fields::i32s(std::size_t i, std::vector<std::int32_t>& out) {
  return with(i, out, [](const json& v) { return read_list<std::int32_t>(v, jr::read_i32); });
}

namespace {

// Tells whether the text can stand between quotes without escaping or UTF-8 checks. Empty text
// qualifies.
bool plain_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return false;
  return true;
}

}  // namespace

// Plain text is copied straight into the output, which spares building a JSON value and gives the
// same result as the writer below.
void write_text(std::string& out, std::string_view text) {
  if (plain_ascii(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // The JSON writer escapes exactly what must be escaped and keeps UTF-8 as it is; a text that
  // is not UTF-8 gets replacement characters instead of failing.
  out += jr::dump(json(std::string(text)));
}

void write_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text)
    write_text(out, *text);
  else
    out += "null";
}

void write_value(std::string& out, const json& value) {
  // Strings are borrowed by reference to reach the quick path of write_text without a copy.
  if (value.is_string()) {
    write_text(out, value.get_ref<const std::string&>());
    return;
  }
  out += jr::dump(value);
}

void write_optional_value(std::string& out, const std::optional<json>& value) {
  if (value)
    write_value(out, *value);
  else
    out += "null";
}

void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void write_int(std::string& out, std::int64_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }

std::string debug_value(const std::optional<json>& value) {
  return value ? fmt::format("Some({})", jr::dump(*value)) : std::string("None");
}

std::string debug_optional_text(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", debug_quote(*text)) : std::string("None");
}

}  // namespace vantrel_iphone_lib::model::json_record
