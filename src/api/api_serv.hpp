#pragma once
// Signed requests to the API, management and public services: a GET or a form POST carrying four
// headers (User-Agent and "serialNumber" with the board's serial, "timestamp", and "sign", the
// MD5 of the timestamp and the request-signing constant), the reply body as text; the
// decryption of the API service's enciphered answers; and the brand code as the services want it.
//
//   auto url = config::services::service_url(Service::api, "/api/check/service");
//   auto body = co_await api_serv::api_http_get(*url);      // "HTTP GET 请求失败，状态码：404 Not Found"
//   auto plain = api_serv::decrypt_response(result_json);    // "解码密文失败" / "无法解析私钥" / "解密失败"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "net/http_types.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::api::api_serv {

inline constexpr std::string_view kLogTarget = "vantrel_iphone_lib::api::api_serv";

// Milliseconds since 1970-01-01 00:00:00 UTC, in decimal.
std::string current_timestamp();

// The main board's serial with white space at both ends removed, or "failed" when it cannot be
// read, is blank, or holds a control character other than tab (it could not be a header value).
std::string board_serial_number();
// Where board_serial_number reads the serial (tests put their own); none restores the board.
using BoardSerialSource = std::function<Result<std::optional<std::string>>()>;
void set_board_serial_source(BoardSerialSource source);

// User-Agent, "timestamp", "serialNumber", "sign", in this order. Fails only when the
// request-signing constant is not set (the text names the setting).
Result<net::HttpHeaderList> signed_headers();

// GET with the signed headers; the body as text (invalid UTF-8 replaced by U+FFFD). A status
// outside 200-299 fails with "HTTP GET 请求失败，状态码：" and the status; nothing is logged.
boost::asio::awaitable<Result<std::string>> api_http_get(std::string url);
// POST of `params` as a form with the signed headers. A status outside 200-299 is logged and fails
// with "HTTP POST 请求失败，状态码：" and the status.
boost::asio::awaitable<Result<std::string>> api_http_post_form(std::string url,
                                                               std::map<std::string, std::string> params);

// The JSON text of an API answer's "result" (a JSON string keeps its quotes): quotes removed,
// canonical base64 decoded ("解码密文失败"), decrypted as ONE block with the API reply key
// ("无法解析私钥" for a missing or non-PKCS#8 key, "解密失败" for anything else), invalid UTF-8
// replaced by U+FFFD.
Result<std::string> decrypt_response(std::string_view text);

// The JSON text of brand → brand_code of load_sys_config: the code in double quotes, "null" when
// a member is missing, "" when the configuration cannot be had. Callers remove the quotes.
std::string brand_code_from_config();

// Compact JSON, object members in byte order of their names, non-ASCII as UTF-8.
std::string json_value_to_string(const nlohmann::json& value);

}  // namespace vantrel_iphone_lib::api::api_serv
