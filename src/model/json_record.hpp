#pragma once
// Records that peers send and receive as JSON, read and written by one set of rules.
//
// Reading. A record is a JSON object whose members are matched by their exact names (other names
// are read over), or a JSON array of its members in declared order. An object that names a member
// twice does not read; a JSON value held inside a record keeps the later of two equal names. A
// missing member takes its default, or fails the record where the record requires it. Nothing is
// converted: a text member takes only a string, an integer member only an integer inside its
// type's range, a list only an array of its element type; null stands for "absent" only in an
// optional member. Errors name the record ("struct WsRequest").
//
//   constexpr std::string_view kMembers[] = {"action", "devices", "data"};
//   constexpr json_record::Shape kShape{"WsRequest", kMembers, 0, true};
//   std::array<const nlohmann::json*, 3> found{};
//   if (auto r = json_record::find_members(kShape, value, doc, found); !r) return ...;
//   WsRequest out;
//   auto read = json_record::Fields(kShape, found).text(0, out.action).text(1, out.devices)
//                   .value(2, out.data).result();
//
// Writing. Compact text; every member of a record in declared order, an absent optional one as
// null; a JSON value with the members of each object in ascending byte order of their names
// (nlohmann::json keeps them so); only the double quote, the backslash and control characters
// escaped, everything else written as UTF-8; numbers with a fraction in their shortest form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/json_read.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::model::json_record {

using nlohmann::json;

struct Shape {
  std::string_view name;                      // "WsRequest"
  std::span<const std::string_view> members;  // in declared order
  std::uint32_t required = 0;                 // bit i set: member i must be given
  // Whether an array shorter than the record gives its trailing members their defaults (records
  // whose members all have defaults). Otherwise an array holds every member, optional ones as null.
  bool shorter_arrays = false;
};

// Finds the members of `value` read as the record `shape`: found[i] points at member i's value, or
// is null where the object lacks the member or a shorter array ends before it. `doc` is the parse
// that `value` belongs to (it tells objects that repeat a name); null when there was none.
// `found` has one place per member.
Result<void> find_members(const Shape& shape, const json& value, const json_read::Document* doc,
                          std::span<const json*> found);

// Reads the members that find_members found into a record's fields; a member that is not there
// leaves its field as it is (its default). The first failure is kept and later reads are skipped.
class Fields {
 public:
  Fields(const Shape& shape, std::span<const json* const> found) : shape_(shape), found_(found) {}

  Fields& text(std::size_t i, std::string& out) { return with(i, out, json_read::read_string); }
  Fields& optional_text(std::size_t i, std::optional<std::string>& out) {
    return with(i, out, json_read::read_optional_string);
  }
  Fields& boolean(std::size_t i, bool& out) { return with(i, out, json_read::read_bool); }
  Fields& u8(std::size_t i, std::uint8_t& out) { return with(i, out, json_read::read_u8); }
  Fields& i32(std::size_t i, std::int32_t& out) { return with(i, out, json_read::read_i32); }
  Fields& u32(std::size_t i, std::uint32_t& out) { return with(i, out, json_read::read_u32); }
  Fields& i64(std::size_t i, std::int64_t& out) { return with(i, out, json_read::read_i64); }
  // An optional JSON value: kept as it is; null reads as absent.
  Fields& value(std::size_t i, std::optional<json>& out);
  Fields& texts(std::size_t i, std::vector<std::string>& out);
  Fields& optional_texts(std::size_t i, std::optional<std::vector<std::string>>& out);
  Fields& i32s(std::size_t i, std::vector<std::int32_t>& out);

  // A member that is itself a record: read(const json&) -> Result<T>.
  template <class T, class Read>
  Fields& record(std::size_t i, T& out, Read read) {
    return with(i, out, read);
  }
  template <class T, class Read>
  Fields& optional_record(std::size_t i, std::optional<T>& out, Read read) {
    return with(i, out, [&read](const json& v) -> Result<std::optional<T>> {
      if (v.is_null()) return std::optional<T>();
      auto r = read(v);
      if (!r) return std::unexpected(r.error());
      return std::optional<T>(std::move(*r));
    });
  }

  Result<void> result() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  template <class T, class Read>
  Fields& with(std::size_t i, T& out, Read read) {
    if (error_ || !found_[i]) return *this;
    auto r = read(*found_[i]);
    if (r)
      out = std::move(*r);
    else
      fail_at(i, r.error());
    return *this;
  }
  void fail_at(std::size_t i, const Error& e);

  const Shape& shape_;
  std::span<const json* const> found_;
  std::optional<Error> error_;
};

// A JSON array of records, each read by `read(const json&) -> Result<T>`.
template <class T, class Read>
Result<std::vector<T>> read_list(const json& value, Read read) {
  if (!value.is_array()) return std::unexpected(json_read::invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto r = read(element);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// The writing rules, appending to `out`.
void write_text(std::string& out, std::string_view text);
void write_optional_text(std::string& out, const std::optional<std::string>& text);
void write_value(std::string& out, const json& value);
void write_optional_value(std::string& out, const std::optional<json>& value);
void write_bool(std::string& out, bool value);
void write_int(std::string& out, std::int64_t value);

// Debug forms of log lines: None, or Some(...) with the value's JSON text.
std::string debug_value(const std::optional<json>& value);
std::string debug_optional_text(const std::optional<std::string>& text);

}  // namespace vantrel_iphone_lib::model::json_record
