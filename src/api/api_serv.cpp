/*
 * Sends signed GET and form POST requests and turns their replies into text; apart from that it
 * deciphers API answers and reads the brand code. Both senders begin with signed_headers and stop
 * when it fails, so no request leaves without a signature. The service settings are asked for
 * again at each use and not kept here. The one state kept is the replaceable serial source, which
 * a mutex guards because requests may run on several threads.
 */
#include "api/api_serv.hpp"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/command.hpp"
#include "config/services.hpp"
#include "model/json_read.hpp"
#include "net/form.hpp"
#include "net/https_client.hpp"
#include "platform/system_info.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"
#include "utils/str_util.hpp"

namespace vantrel_iphone_lib::api::api_serv {

namespace asio = boost::asio;
namespace jr = model::json_read;

namespace {

// Takes the serial's place in both headers that carry it, so a request still goes out when the
// board gives no usable serial.
constexpr std::string_view kFailed = "failed";

struct SerialSource {
  std::mutex mutex;
  BoardSerialSource source;
};

SerialSource& serial_source() {
  static SerialSource cell;
  return cell;
}

// A CR or LF in the serial would break the header line. Bytes are compared as unsigned so that
// UTF-8 passes: 0xC3 is 195 here, but as a signed char it would be -61 and count as below 0x20.
bool is_header_safe(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

net::HttpsRequest signed_request(std::string method, std::string url, net::HttpHeaderList headers) {
  net::HttpsRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  return request;
}

}  // namespace

std::string current_timestamp() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ms.count());
}

void set_board_serial_source(BoardSerialSource source) {
  auto& cell = serial_source();
  std::lock_guard lock(cell.mutex);
  cell.source = std::move(source);
}

std::string board_serial_number() {
  BoardSerialSource source;
  {
    auto& cell = serial_source();
    std::lock_guard lock(cell.mutex);
    // The source is copied under the lock and called after its release, so a slow source holds up
    // no other thread and one that calls set_board_serial_source does not deadlock.
    source = cell.source;
  }
  auto serial = source ? source() : platform::board_serial();
  // The first test catches a failed read, the second a read that worked but found no serial.
  if (!serial || !*serial) return std::string(kFailed);
  auto trimmed = utils::str_util::trim_white_space(**serial);
  if (trimmed.empty() || !is_header_safe(trimmed)) return std::string(kFailed);
  return std::string(trimmed);
}

Result<net::HttpHeaderList> signed_headers() {
  auto timestamp = current_timestamp();
  auto serial = board_serial_number();
  auto constant = config::services::current().request_signing_constant;
  if (constant.empty())
    return failf("未设置请求签名常量: {} [constants] request_signing", config::services::kFileName);
  // The hashed text must match the timestamp header, so the clock is read once and the string is
  // moved only after this line. Timestamp 1700000000000 with the constant abc hashes
  // 1700000000000abc.
  auto sign = utils::crypto::md5_hex(timestamp + constant);
  net::HttpHeaderList headers;
  headers.emplace_back("User-Agent", serial);
  headers.emplace_back("timestamp", std::move(timestamp));
  headers.emplace_back("serialNumber", std::move(serial));
  headers.emplace_back("sign", std::move(sign));
  return headers;
}

asio::awaitable<Result<std::string>> api_http_get(std::string url) {
  auto headers = signed_headers();
  if (!headers) co_return std::unexpected(headers.error());
  auto request = signed_request("GET", std::move(url), std::move(*headers));
  auto reply = co_await net::https_send(std::move(request), config::services::current().https_options());
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->ok()) co_return failf("HTTP GET 请求失败，状态码：{}", net::status_text(reply->status));
  co_return utils::str_util::to_utf8_lossy(reply->body);
}

asio::awaitable<Result<std::string>> api_http_post_form(std::string url, std::map<std::string, std::string> params) {
  auto headers = signed_headers();
  if (!headers) co_return std::unexpected(headers.error());
  // The map yields its pairs sorted by key, so the form's order does not depend on the caller. The
  // parameters are not part of the signature.
  std::vector<std::pair<std::string, std::string>> pairs(params.begin(), params.end());
  headers->emplace_back("Content-Type", "application/x-www-form-urlencoded");
  auto request = signed_request("POST", std::move(url), std::move(*headers));
  request.body = net::form_body(pairs);
  auto reply = co_await net::https_send(std::move(request), config::services::current().https_options());
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->ok()) {
    auto text = fmt::format("HTTP POST 请求失败，状态码：{}", net::status_text(reply->status));
    VLOG_ERROR(kLogTarget, "{}", text);
    co_return fail(std::move(text));
  }
  co_return utils::str_util::to_utf8_lossy(reply->body);
}

Result<std::string> decrypt_response(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  auto cipher = utils::crypto::base64_decode(text);
  if (!cipher) return fail("解码密文失败");
  auto key = utils::crypto::RsaKey::parse(config::services::current().api_reply_private_key,
                                          utils::crypto::KeyForm::pkcs8_private, "api_reply_private_key");
  if (!key) return fail("无法解析私钥");
  // One block only: an answer longer than the key is not deciphered piece by piece.
  auto plain = key->decrypt(*cipher);
  if (!plain) return fail("解密失败");
  auto out = utils::str_util::to_utf8_lossy(*plain);
  VLOG_DEBUG(kLogTarget, "响应数据：{}", out);
  return out;
}

std::string brand_code_from_config() {
  auto text = config::command::load_sys_config();
  VLOG_DEBUG(kLogTarget, "brand_code：{}", text);
  auto value = jr::parse(text);
  if (!value) return {};
  nlohmann::json code;  // null
  // Each level is tested before it is entered, so a missing or non-object brand leaves the null in
  // place and the result is the bare word null. A string code A1 comes back as "A1" with its
  // quotes.
  if (value->is_object())
    if (auto brand = value->find("brand"); brand != value->end() && brand->is_object())
      if (auto found = brand->find("brand_code"); found != brand->end()) code = *found;
  return json_value_to_string(code);
}

std::string json_value_to_string(const nlohmann::json& value) { return jr::dump(value); }

}  // namespace vantrel_iphone_lib::api::api_serv
