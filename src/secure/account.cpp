// The account functions of the encrypted layer: sign-in and the token check, the registration and
// code family, the page-chosen request, the system configuration and the ticket pictures.
#include <algorithm>
#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "config/service.hpp"
#include "model/json_read.hpp"
#include "net/form.hpp"
#include "net/https_client.hpp"
#include "secure/api.hpp"
#include "secure/records.hpp"
#include "secure/service.hpp"
#include "utils/log.hpp"
#include "utils/secure_util.hpp"
#include "utils/str_util.hpp"

namespace vantrel_iphone_lib::secure::api {

namespace asio = boost::asio;
namespace jr = model::json_read;
using config::services::Service;
using ojson = nlohmann::ordered_json;

namespace {

// A token cache that cannot be read counts as no token: the request goes out with an empty one and
// the service decides.
std::string token_or_empty() { return service::read_token_cache().value_or(std::string()); }

// As a JSON string, so a quote or line break in a server message comes out escaped and cannot
// split the log entry.
std::string json_quoted(const std::string& text) { return jr::dump(nlohmann::json(text)); }

// Log text for a reply's optional data: a missing value gives None, true gives Some(true), the
// text ab gives Some("ab").
template <class T>
std::string data_text(const std::optional<T>& data) {
  if (!data) return "None";
  if constexpr (std::is_same_v<T, bool>)
    return *data ? "Some(true)" : "Some(false)";
  else
    return "Some(" + json_quoted(*data) + ")";
}

// Takes the bytes as unsigned, so those of a UTF-8 character (0x80 and up) are not negative and do
// not pass for values below 0x20.
bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// The reply of a plain (unencrypted) ticket request, as text; the status rule of the account layer.
asio::awaitable<Result<std::string>> plain_post(net::HttpsRequest request) {
  // Waits its turn behind the other requests of the shared client. Only the HTTP status is judged
  // here; the code inside the reply is left to the caller.
  auto reply = co_await shared_client_send(std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->ok()) co_return failf("HTTP POST 请求失败，状态码：{}", net::status_text(reply->status));
  co_return utils::str_util::to_utf8_lossy(reply->body);
}

// The common values of the ticket requests, in the order they are taken: identity (refused when
// empty), token, brand code.
struct Common {
  std::string computer_id;
  std::string token;
  std::string brand_code;
};
// The identity is tested first, so a machine without one fails before token and brand are read. A
// missing token is let through as empty text, while a brand that cannot be loaded is an error.
Result<Common> ticket_common() {
  Common c;
  c.computer_id = utils::secure_util::get_computer_id();
  if (c.computer_id.empty()) return fail("机器码为空");
  c.token = token_or_empty();
  auto brand = config::service::load_brand_code();
  if (!brand) return std::unexpected(brand.error());
  c.brand_code = std::move(*brand);
  return c;
}

}  // namespace

std::string mask_personal(std::string_view text) {
  if (text.empty()) return {};
  // The lead byte gives the length of the first UTF-8 character: 0xe5 is at least 0xe0, so three
  // bytes are kept and the character is not cut. The min() below covers text that ends inside it.
  std::size_t first = 1;
  auto lead = static_cast<unsigned char>(text[0]);
  if (lead >= 0xf0) first = 4;
  else if (lead >= 0xe0) first = 3;
  else if (lead >= 0xc0) first = 2;
  std::string out(text.substr(0, std::min(first, text.size())));
  out += "***";
  // An "@" in first place is already the kept character: "@b.c" gives "@***", without the rest.
  if (auto at = text.rfind('@'); at != std::string_view::npos && at > 0) out += text.substr(at);
  return out;
}

// Failures carry a flag: false for those met on the way (brand, transport, decoding, token cache),
// true when the service answered but gave no token, with its own message as the text.
asio::awaitable<std::expected<std::string, LoginFailure>> client_login(std::string user_name, std::string password) {
  auto other = [](const Error& e) { return std::unexpected(LoginFailure{false, e.message}); };
  auto brand = config::service::load_brand_code();
  if (!brand) co_return other(brand.error());
  // The ordered type keeps the fields in the order they are added; plain nlohmann::json would sort
  // them by name.
  ojson param;
  param["brand_code"] = *brand;
  param["computer_id"] = utils::secure_util::get_computer_id();
  param["user_name"] = std::move(user_name);
  param["password"] = std::move(password);
  param["cur_version"] = kClientVersion;
  param["data_type"] = 1u;
  auto plain = co_await encrypted_account_request(Service::account, "/clientLogin", jr::dump(param));
  if (!plain) co_return other(plain.error());
  auto reply = read_login_data_result(*plain);
  if (!reply) co_return other(reply.error());
  // The login data holds the token and personal data: only code and message are logged.
  VLOG_DEBUG(kLogTarget, "result: code={} msg={}", reply->code, json_quoted(reply->msg));
  auto data = reply->data.value_or(LoginData{});
  // The token decides, not the code: missing data becomes an empty LoginData and ends here as
  // well.
  if (data.token.empty()) co_return std::unexpected(LoginFailure{true, reply->msg});
  // The token must be in the cache before the reconnect is requested, so that whoever reacts to
  // the request can read the new one. If it cannot be written, the sign-in fails and no reconnect
  // is requested.
  if (auto written = service::write_token_cache(data.token); !written) co_return other(written.error());
  request_events_reconnect();
  co_return login_data_json(data);
}

// False means that the service answered with another code, with false or without data. A request
// that failed or could not be read is an error, so callers can tell a refused token from a lost
// connection.
asio::awaitable<Result<bool>> check_client_token(std::string token) {
  ojson param;
  param["token"] = std::move(token);
  auto plain = co_await encrypted_account_request(Service::account, "/checkClientToken", jr::dump(param));
  if (!plain) co_return std::unexpected(plain.error());
  auto reply = read_flag_data_result(*plain);
  if (!reply) co_return std::unexpected(reply.error());
  VLOG_DEBUG(kLogTarget, "result: code={} msg={} data={}", reply->code, json_quoted(reply->msg), data_text(reply->data));
  if (reply->code != kSuccessCode) co_return false;
  co_return reply->data.value_or(false);
}

// A refusal by the service is a value, not an error: the text is "OK" on success and the service's
// message otherwise, so callers must compare it. Path and record are sent as given.
asio::awaitable<Result<std::string>> account_act(std::string path, std::string record_json) {
  auto plain = co_await encrypted_account_request(Service::account, std::move(path), std::move(record_json));
  if (!plain) co_return std::unexpected(plain.error());
  auto reply = read_flag_data_result(*plain);
  if (!reply) co_return std::unexpected(reply.error());
  VLOG_DEBUG(kLogTarget, "result: code={} msg={} data={}", reply->code, json_quoted(reply->msg), data_text(reply->data));
  if (reply->code == kSuccessCode) co_return std::string("OK");
  co_return std::move(reply->msg);
}

// Returns the decrypted reply as text without judging its code; the caller has to read it.
// Identity, brand and path are all checked before anything is encrypted or sent.
asio::awaitable<Result<std::string>> common_request(std::string api, nlohmann::json params) {
  auto token = service::read_token_cache();
  auto computer_id = utils::secure_util::get_computer_id();
  if (computer_id.empty()) co_return fail("机器码为空");
  auto brand = config::service::load_brand_code();
  if (!brand) co_return std::unexpected(brand.error());
  // The path is joined to the service's address as it is: only a plain path keeps the token and
  // the identity on the account service.
  if (!api.starts_with('/') || has_control(api)) co_return fail("请求路径错误");
  auto base = config::services::base_address(Service::account);
  if (!base) co_return std::unexpected(base.error());
  auto url = *base + api;
  // Compares the host of the joined address with that of the base, so the decision rests on how
  // the whole URL is read, not on the path alone. An address whose host cannot be read is refused
  // too.
  auto host = net::url_host(url);
  auto base_host = net::url_host(*base);
  if (!host || !base_host || *host != *base_host) co_return fail("请求路径错误");

  // An array or a number would make the named access below throw, so anything but an object is
  // replaced by an empty one. The four common fields are set last and override fields of the same
  // name from the caller.
  if (!params.is_object()) params = nlohmann::json::object();
  params["token"] = token.value_or(std::string());
  params["computer_id"] = std::move(computer_id);
  params["brand_code"] = std::move(*brand);
  params["cur_version"] = kClientVersion;
  auto hex = encrypt_record(jr::dump(params));
  if (!hex) co_return std::unexpected(hex.error());
  // Posts directly instead of through encrypted_account_request, because the address has already
  // been built and checked here.
  auto body = co_await secure_post_form(std::move(url), std::move(*hex));
  if (!body) co_return std::unexpected(body.error());
  auto plain = decode_secure_response(*body);
  if (!plain) co_return std::unexpected(plain.error());
  if (!utils::str_util::is_valid_utf8(*plain)) co_return fail("invalid utf-8 sequence in the reply");
  co_return std::move(*plain);
}

// Asks the cloud service, not the account service. Success without data gives empty text; any
// other code becomes an error that names the code alone.
asio::awaitable<Result<std::string>> get_system_config(std::optional<std::string> key) {
  auto brand = config::service::load_brand_code();
  if (!brand) co_return std::unexpected(brand.error());
  ojson param;
  param["brand_code"] = std::move(*brand);
  param["computer_id"] = utils::secure_util::get_computer_id();
  // Without a key the field is still sent, as null.
  param["key"] = key ? ojson(*key) : ojson();
  auto plain = co_await encrypted_account_request(Service::cloud, "/getSystemConfig", jr::dump(param));
  if (!plain) co_return std::unexpected(plain.error());
  auto reply = read_text_data_result(*plain);
  if (!reply) co_return std::unexpected(reply.error());
  VLOG_DEBUG(kLogTarget, "result: code={} msg={} data={}", reply->code, json_quoted(reply->msg), data_text(reply->data));
  if (reply->code != kSuccessCode) co_return failf("code {}", reply->code);
  co_return reply->data.value_or(std::string());
}

// Goes by the name alone, never the content: "C:\pics\Photo.JPG" is cut to "Photo.JPG", then to
// "jpg", and gives image/jpeg. Unknown endings get the general binary type.
std::string content_type_for(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"bmp", "image/bmp"}, {"webp", "image/webp"}, {"heic", "image/heic"}, {"heif", "image/heif"},
      {"tif", "image/tiff"}, {"tiff", "image/tiff"}, {"ico", "image/x-icon"}, {"svg", "image/svg+xml"},
      {"txt", "text/plain"}, {"log", "text/plain"}, {"pdf", "application/pdf"}, {"zip", "application/zip"},
  }};
  auto slash = file_name.find_last_of("/\\");
  auto last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  auto dot = last.rfind('.');
  // A leading dot marks a hidden file, not an ending, so ".png" counts as having none.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(last.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

// Ticket pictures skip the encrypted layer: the form is posted plain and the reply is parsed as it
// comes. The result is the address of the stored picture.
asio::awaitable<Result<std::string>> upload_ticket_image(std::string file_name, std::vector<std::uint8_t> bytes) {
  if (utils::str_util::trim_white_space(file_name).empty() || bytes.empty()) co_return fail("文件不能为空");
  auto common = ticket_common();
  if (!common) co_return std::unexpected(common.error());
  net::MultipartForm form;
  form.text("token", common->token);
  form.text("brand_code", common->brand_code);
  form.text("computer_id", common->computer_id);
  form.text("cur_version", kClientVersion);
  // A view into `bytes`, which lives in the coroutine's frame until the function is done.
  std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto part = form.file("file", file_name, content_type_for(file_name), content); !part)
    co_return failf("构建上传文件失败: {}", part.error().message);
  auto url = config::services::service_url(Service::account, "/uploadTicketImage");
  if (!url) co_return std::unexpected(url.error());
  net::HttpsRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  // The type has to come from the form, as it names the boundary that separates the parts of this
  // very body.
  request.headers.emplace_back("Content-Type", form.content_type());
  request.body = form.body();
  auto body = co_await plain_post(std::move(request));
  if (!body) co_return std::unexpected(body.error());
  VLOG_DEBUG(kLogTarget, "upload_complaint_image body: {}", *body);
  auto reply = read_text_data_result(*body);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->code != kSuccessCode) co_return fail(std::move(reply->msg));
  // Success without an address is still a failure, since the caller would have nothing to refer to
  // the picture by.
  if (!reply->data) co_return fail("未获取到上传地址");
  co_return std::move(*reply->data);
}

// Posted plain like the upload, but as an ordinary form. The address is sent trimmed, and one of
// white space only is refused before identity or brand is looked up.
asio::awaitable<Result<void>> delete_ticket_image(std::string url) {
  auto address = std::string(utils::str_util::trim_white_space(url));
  if (address.empty()) co_return fail("删除地址不能为空");
  auto common = ticket_common();
  if (!common) co_return std::unexpected(common.error());
  auto target = config::services::service_url(Service::account, "/deleteTicketImage");
  if (!target) co_return std::unexpected(target.error());
  net::HttpsRequest request;
  request.method = "POST";
  request.url = std::move(*target);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = net::form_body({{"url", address},
                                 {"token", common->token},
                                 {"brand_code", common->brand_code},
                                 {"computer_id", common->computer_id},
                                 {"cur_version", std::string(kClientVersion)}});
  auto body = co_await plain_post(std::move(request));
  if (!body) co_return std::unexpected(body.error());
  VLOG_DEBUG(kLogTarget, "delete_complaint_image body: {}", *body);
  auto reply = read_data_result_json(*body);
  if (!reply) co_return std::unexpected(reply.error());
  // Only the code counts here; data in the reply is ignored.
  if (reply->code != kSuccessCode) co_return fail(std::move(reply->msg));
  co_return Result<void>{};
}

}  // namespace vantrel_iphone_lib::secure::api
