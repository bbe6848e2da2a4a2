#pragma once
// Reading a page call's arguments and answering it, as every command handler does.
//
//   asio::awaitable<void> on_write_config(shell::Invoke call) {
//     auto args = app::read_args<std::string>(call, "strConfig");
//     if (!args) {
//       call.reply.reject_text(args.error().message);
//       co_return;
//     }
//     auto& [str_config] = *args;
//     ...
//     app::resolve_null(call.reply);
//   }
//
// Arguments are read in their declared order; the first that fails gives the rejection text
// "invalid args `{key}` for command `{name}`: {reason}", where the reason is
// "command {name} missing required key {key}", "command {name} expected a value for key {key}
// but the IPC call used a bytes payload" (arguments that came as a raw byte body, which the
// shell hands over as a JSON binary value), or the JSON reader's error. Keys no argument names
// are ignored.
//
// Types: std::string; std::optional<std::string> (null or missing: absent); std::uint8_t,
// std::uint32_t, std::int64_t (in range, never narrowed); bool; std::vector<model::KeyEvent>;
// TextMap (object of texts); nlohmann::json (an object of any values); Bytes (numbers 0-255).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/key_event.hpp"
#include "shell/invoke.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::app {

using TextMap = std::map<std::string, std::string>;
using Bytes = std::vector<std::uint8_t>;

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);

namespace detail {
Result<std::string> arg_text(const shell::Invoke& call, std::string_view key);
Result<std::optional<std::string>> arg_optional_text(const shell::Invoke& call, std::string_view key);
Result<std::uint8_t> arg_u8(const shell::Invoke& call, std::string_view key);
Result<std::uint32_t> arg_u32(const shell::Invoke& call, std::string_view key);
Result<std::int64_t> arg_i64(const shell::Invoke& call, std::string_view key);
Result<bool> arg_bool(const shell::Invoke& call, std::string_view key);
Result<std::vector<model::KeyEvent>> arg_key_events(const shell::Invoke& call, std::string_view key);
Result<TextMap> arg_text_map(const shell::Invoke& call, std::string_view key);
Result<nlohmann::json> arg_json_map(const shell::Invoke& call, std::string_view key);
Result<Bytes> arg_bytes(const shell::Invoke& call, std::string_view key);
}  // namespace detail

// One argument; the error is the whole rejection text.
template <class T>
Result<T> read_arg(const shell::Invoke& call, std::string_view key) {
  if constexpr (std::is_same_v<T, std::string>) return detail::arg_text(call, key);
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return detail::arg_optional_text(call, key);
  else if constexpr (std::is_same_v<T, std::uint8_t>) return detail::arg_u8(call, key);
  else if constexpr (std::is_same_v<T, std::uint32_t>) return detail::arg_u32(call, key);
  else if constexpr (std::is_same_v<T, std::int64_t>) return detail::arg_i64(call, key);
  else if constexpr (std::is_same_v<T, bool>) return detail::arg_bool(call, key);
  else if constexpr (std::is_same_v<T, std::vector<model::KeyEvent>>) return detail::arg_key_events(call, key);
  else if constexpr (std::is_same_v<T, TextMap>) return detail::arg_text_map(call, key);
  else if constexpr (std::is_same_v<T, Bytes>) return detail::arg_bytes(call, key);
  else {
    static_assert(std::is_same_v<T, nlohmann::json>, "no reader for this argument type");
    return detail::arg_json_map(call, key);
  }
}

// Several arguments in order: read_args<std::string, std::uint8_t>(call, "serial", "actType").
template <class... Ts, class... Keys>
  requires(sizeof...(Ts) == sizeof...(Keys))
Result<std::tuple<Ts...>> read_args(const shell::Invoke& call, Keys... keys) {
  std::tuple<std::optional<Ts>...> values;
  std::optional<Error> failure;
  auto read_one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>, std::string_view key) {
    if (failure) return;  // the first failing argument ends the reading
    using T = std::tuple_element_t<I, std::tuple<Ts...>>;
    auto value = read_arg<T>(call, key);
    if (value)
      std::get<I>(values).emplace(std::move(*value));
    else
      failure = std::move(value.error());
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (read_one(std::integral_constant<std::size_t, I>{}, std::string_view(keys)), ...);
  }(std::index_sequence_for<Ts...>{});
  if (failure) return std::unexpected(std::move(*failure));
  return std::apply([](auto&... v) { return std::tuple<Ts...>(std::move(*v)...); }, values);
}

// Answers: a text as a JSON string, null, a number, a boolean, an error's text as a JSON string.
void resolve_text(shell::Reply& reply, std::string_view text);
void resolve_null(shell::Reply& reply);
void resolve_bool(shell::Reply& reply, bool value);
void resolve_int(shell::Reply& reply, std::int64_t value);
void resolve_uint(shell::Reply& reply, std::uint64_t value);
void reject_error(shell::Reply& reply, const Error& error);

}  // namespace vantrel_iphone_lib::app
