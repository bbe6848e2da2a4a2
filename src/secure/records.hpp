#pragma once
// The replies of the account and cloud services. The body is a `ResponseResult` {data: the reply
// ciphertext in hexadecimal}; deciphered, it is a `DataResult` {code, msg, data}, code 100000 for
// success. Both are read strictly: every member of its type, none twice, nothing after the
// object; also as a JSON array of the members in declared order.
//
//   auto reply = secure::read_flag_data_result(plain);   // Result<DataResult<bool>>
//   if (reply && reply->code == secure::kSuccessCode) ...

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::secure {

inline constexpr std::uint32_t kSuccessCode = 100000;

struct ResponseResult {
  std::string data;
};

template <class T>
struct DataResult {
  std::uint32_t code = 0;
  std::string msg;
  std::optional<T> data;  // absent and null both read as none
};

// The reply body as ResponseResult; the JSON reader's text on failure ("missing field `data`").
Result<ResponseResult> read_response_result(std::string_view body);

// A DataResult whose `data` is kept as the JSON value it was (none for absent or null). A
// negative, fractional or too large `code` makes it unreadable.
Result<DataResult<nlohmann::json>> read_data_result_json(std::string_view bytes);

// A DataResult with `data` read by `read_data` (which sees only values that are not null).
template <class T>
Result<DataResult<T>> read_data_result(std::string_view bytes,
                                       const std::function<Result<T>(const nlohmann::json&)>& read_data) {
  auto raw = read_data_result_json(bytes);
  if (!raw) return std::unexpected(raw.error());
  DataResult<T> out{raw->code, std::move(raw->msg), std::nullopt};
  if (raw->data) {
    auto data = read_data(*raw->data);
    if (!data) return std::unexpected(data.error());
    out.data = std::move(*data);
  }
  return out;
}

// The `data` of a sign-in reply. `token`, `user_name` and `create_time` are required; the others
// may be missing or null.
struct LoginData {
  std::string token;
  std::string user_name;
  std::optional<std::string> phone_number;
  std::optional<std::string> invitation;
  std::optional<std::string> real_name;
  std::optional<std::string> identify_num;
  std::string create_time;
};
Result<LoginData> read_login_data(const nlohmann::json& value);
// Its JSON text with the members in the order of their names, null for absent ones.
std::string login_data_json(const LoginData& data);
Result<DataResult<LoginData>> read_login_data_result(std::string_view bytes);

// `data` as a text (system configuration).
Result<DataResult<std::string>> read_text_data_result(std::string_view bytes);
// `data` as a flag (verification codes, registration, password reset, token check).
Result<DataResult<bool>> read_flag_data_result(std::string_view bytes);

}  // namespace vantrel_iphone_lib::secure
