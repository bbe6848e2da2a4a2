/*
 * Fetches single named arguments out of a page call and turns results into the JSON text the page
 * gets back. Each reader goes through one lookup, which tells a raw byte body, an absent key and a
 * present value apart; the required readers then hand the value to a JSON converter. Failures
 * leave here as the complete rejection text, so a handler can pass the message on as it is.
 * Nothing is kept between calls and the readers leave the call unchanged, so they can run in any
 * order. The answering functions at the end build the JSON themselves, because the raw reply calls
 * are given finished JSON text.
 */
#include "app/command_args.hpp"

#include <nlohmann/json.hpp>

#include "model/json_read.hpp"

namespace vantrel_iphone_lib::app {

namespace jr = model::json_read;
using nlohmann::json;

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

namespace detail {

namespace {

// The value under `key`: nullptr when the key is absent (or the arguments are no object), or
// the rejection when the call carries a raw byte body.
Result<const json*> lookup(const shell::Invoke& call, std::string_view key) {
  // The pointer returned below points into these arguments instead of copying the value, so
  // callers must finish with it while the call still holds them.
  const json& args = call.arguments();
  // This test has to come before the object test: a binary value is no object either, so it would
  // otherwise count as an absent key, and an optional argument would quietly read as not given.
  if (args.is_binary())
    return fail(invalid_args_text(
        key, call.command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    call.command, key)));
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Reads a required argument with `convert`, wrapping its errors into the rejection text.
template <class T, class Convert>
Result<T> required(const shell::Invoke& call, std::string_view key, Convert convert) {
  // Two layers are unpacked here: the Result fails for a byte body, and the pointer inside it is
  // null for an absent key. A key that is present with a JSON null gives a non-null pointer, so it
  // is not reported as missing but goes on to the converter, which decides.
  auto value = lookup(call, key);
  // The error from lookup already carries the "invalid args" prefix, so it is passed on as it is;
  // wrapping it again would double the prefix.
  if (!value) return std::unexpected(value.error());
  if (!*value)
    return fail(invalid_args_text(
        key, call.command, fmt::format("command {} missing required key {}", call.command, key)));
  Result<T> converted = convert(**value);
  // The converter knows neither the key nor the command, so its bare reason gets both added here.
  if (!converted) return fail(invalid_args_text(key, call.command, converted.error().message));
  return converted;
}

}  // namespace

Result<std::string> arg_text(const shell::Invoke& call, std::string_view key) {
  return required<std::string>(call, key, jr::read_string);
}

// Does not go through required, because an absent key is a valid outcome here and gives an empty
// optional. A raw byte body is still an error, as is a present value that the reader refuses.
Result<std::optional<std::string>> arg_optional_text(const shell::Invoke& call, std::string_view key) {
  auto value = lookup(call, key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::string>{};
  auto text = jr::read_optional_string(**value);
  if (!text) return fail(invalid_args_text(key, call.command, text.error().message));
  return text;
}

Result<std::uint8_t> arg_u8(const shell::Invoke& call, std::string_view key) {
  return required<std::uint8_t>(call, key, jr::read_u8);
}

Result<std::uint32_t> arg_u32(const shell::Invoke& call, std::string_view key) {
  return required<std::uint32_t>(call, key, jr::read_u32);
}

Result<std::int64_t> arg_i64(const shell::Invoke& call, std::string_view key) {
  return required<std::int64_t>(call, key, jr::read_i64);
}

Result<bool> arg_bool(const shell::Invoke& call, std::string_view key) {
  return required<bool>(call, key, jr::read_bool);
}

Result<std::vector<model::KeyEvent>> arg_key_events(const shell::Invoke& call, std::string_view key) {
  return required<std::vector<model::KeyEvent>>(call, key, model::read_key_events);
}

// The map is all or nothing: the first entry whose value is not read as a string rejects the whole
// argument. The rejection names the argument's key, not the key of the entry that failed.
Result<TextMap> arg_text_map(const shell::Invoke& call, std::string_view key) {
  return required<TextMap>(call, key, [](const json& v) -> Result<TextMap> {
    if (!v.is_object()) return std::unexpected(jr::invalid_type(v, "a map"));
    TextMap out;
    for (const auto& [k, item] : v.items()) {
      auto text = jr::read_string(item);
      if (!text) return std::unexpected(text.error());
      // Keys in a parsed JSON object are unique, so emplace does not drop an entry here.
      out.emplace(k, std::move(*text));
    }
    return out;
  });
}

// Checks only that the value is an object and leaves its members unexamined, so a handler must
// check the types inside. The result is a copy and stays usable after the call is gone.
Result<json> arg_json_map(const shell::Invoke& call, std::string_view key) {
  return required<json>(call, key, [](const json& v) -> Result<json> {
    if (!v.is_object()) return std::unexpected(jr::invalid_type(v, "a map"));
    return v;
  });
}

// Reads bytes stored under a named key. A call whose whole body is raw bytes has no keys and is
// refused in lookup before this reader sees it.
Result<Bytes> arg_bytes(const shell::Invoke& call, std::string_view key) {
  return required<Bytes>(call, key, jr::read_bytes);
}

}  // namespace detail

// Going through the JSON writer adds the quotes and escapes. The text null therefore reaches the
// page as the string "null", while resolve_null sends the bare literal.
void resolve_text(shell::Reply& reply, std::string_view text) {
  reply.resolve_raw(jr::dump(json(text)));
}
void resolve_null(shell::Reply& reply) { reply.resolve_raw("null"); }
void resolve_bool(shell::Reply& reply, bool value) { reply.resolve_raw(value ? "true" : "false"); }
void resolve_int(shell::Reply& reply, std::int64_t value) { reply.resolve_raw(std::to_string(value)); }
// Kept apart from resolve_int because a value above 9223372036854775807 would turn negative if it
// passed through the signed type.
void resolve_uint(shell::Reply& reply, std::uint64_t value) {
  reply.resolve_raw(std::to_string(value));
}
// Only the error's message is sent, encoded as a JSON string in the same way as resolve_text does
// it.
void reject_error(shell::Reply& reply, const Error& error) {
  reply.reject_raw(jr::dump(json(error.message)));
}

}  // namespace vantrel_iphone_lib::app
