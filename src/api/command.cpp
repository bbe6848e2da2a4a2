/*
 * Answers the shell's calls about brand, version, service state, time, language and environment.
 * Handlers that need a service go through signed_get, fetch or api_http_post_form and then settle
 * call.reply once. Only arguments that cannot be read reject the call; a failed request still
 * resolves it, either with the error's text or with an ApiResponse whose success is false.
 * read_service_time serves both the time query and the 24-hour check.
 */
#include "api/command.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "api/api_serv.hpp"
#include "app/command_args.hpp"
#include "config/services.hpp"
#include "model/json_read.hpp"
#include "net/form.hpp"
#include "net/https_client.hpp"
#include "platform/system_info.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::api::command {

namespace asio = boost::asio;
namespace jr = model::json_read;
using config::services::Service;

namespace {

// 24 × 60 × 60 × 1000 milliseconds.
constexpr std::int64_t kDayMs = 86'400'000;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The configured brand code without its quotes, made safe for a query (alphanumeric codes stay
// as they are).
std::string brand_code_query() {
  auto code = api_serv::brand_code_from_config();
  // This view points into code, which must stay alive until the encoding below. A missing brand
  // code arrives as the bare word null and is sent as BrandCode=null; an unreadable configuration
  // gives an empty value.
  std::string_view text(code);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return net::form_urlencode(text);
}

// A signed GET of a service's path.
asio::awaitable<Result<std::string>> signed_get(Service service, const std::string& path) {
  // path is held by reference across the wait, so callers must await this call in the expression
  // that builds the path; a temporary then lives until the reply is in.
  auto url = config::services::service_url(service, path);
  if (!url) co_return std::unexpected(url.error());
  co_return co_await api_serv::api_http_get(std::move(*url));
}

// A signed GET; the body, or the error's text logged after `log_text` (none when empty).
asio::awaitable<std::string> fetch(Service service, std::string path, std::string_view log_text,
                                   bool log_failure = true) {
  auto body = co_await signed_get(service, path);
  if (!body) {
    if (log_failure) VLOG_ERROR(kLogTarget, "{}{}", log_text, body.error().message);
    // The error text takes the body's place, so callers cannot tell a failure from an answer.
    co_return body.error().message;
  }
  co_return std::move(*body);
}

}  // namespace

std::string ApiResponse::to_json() const {
  // The ordered type keeps the members as inserted, success first; plain json would sort them by
  // name and put code first.
  nlohmann::ordered_json j;
  j["success"] = success;
  j["message"] = message;
  j["code"] = code;
  j["result"] = result;
  j["timestamp"] = timestamp;
  return jr::dump(j);
}

asio::awaitable<ApiResponse> read_service_time() {
  // Shared by every failure below: no reply, text that is not a JSON object, a missing result or
  // one that is not an integer. Its timestamp is 0.
  ApiResponse failed{false, "获取时间失败", 500, "", 0};
  auto body = co_await signed_get(Service::api, "/api/get/curTime");
  if (!body) co_return failed;
  auto value = jr::parse(*body);
  if (!value || !value->is_object()) co_return failed;
  auto result = value->find("result");
  if (result == value->end()) co_return failed;
  auto time = jr::read_i64(*result);
  if (!time) co_return failed;
  VLOG_DEBUG(kLogTarget, "获取当前时间戳：{}", *time);
  // The service's time goes into timestamp; result stays empty, as in the failed reply.
  co_return ApiResponse{true, "获取时间成功", 200, "", *time};
}

bool more_than_24_hours(std::int64_t now, std::int64_t old) {
  // Wrapping subtraction, done on unsigned numbers where it is defined.
  auto difference = static_cast<std::int64_t>(static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(old));
  // Strictly more: a difference of 86400000 is false, 86400001 is true. An old time later than now
  // gives a negative difference and so false.
  return difference > kDayMs;
}

// The order of the tests decides when several match: a host named dev-stage is dev, and one
// holding both preprod and dev is preprod. The names match anywhere in the host, while the local
// ones must match it whole. An empty lan_test_host matches nothing, since an empty host has
// already returned unknown.
std::string environment_of(std::string_view account_address, std::string_view lan_test_host) {
  auto host = net::url_host(account_address);
  if (!host || host->empty()) return "unknown";
  if (*host == lan_test_host || *host == "localhost" || *host == "127.0.0.1") return "local";
  if (host->find("preprod") != std::string::npos) return "preprod";
  if (host->find("dev") != std::string::npos) return "dev";
  if (host->find("stage") != std::string::npos) return "stage";
  return "prod";
}

asio::awaitable<void> on_oem_adv_config(shell::Invoke call) {
  // The false keeps a failed request out of the log; the caller still gets the error's text.
  auto body = co_await fetch(Service::management, "/api/open/brandConf/adv?BrandCode=" + brand_code_query(), "", false);
  app::resolve_text(call.reply, body);
}

asio::awaitable<void> on_get_brand_cloud_service(shell::Invoke call) {
  auto args = app::read_args<std::string>(call, "brandCode");
  if (!args) {
    app::reject_error(call.reply, args.error());
    co_return;
  }
  auto& [brand_code] = *args;
  // An empty argument falls back to the configured code. Both branches give an encoded value, so a
  // & inside a code cannot start another query parameter.
  auto code = brand_code.empty() ? brand_code_query() : net::form_urlencode(brand_code);
  auto body = co_await fetch(Service::management, "/api/open/client/getCloudService?BrandCode=" + code,
                             "获取品牌云服务信息失败 ");
  app::resolve_text(call.reply, body);
}

asio::awaitable<void> on_version_notice(shell::Invoke call) {
  auto body = co_await fetch(Service::management, "/api/open/client/version/notice?ProductId=2", "获取版本更新公告失败：");
  app::resolve_text(call.reply, body);
}

asio::awaitable<void> on_sync_client_stat(shell::Invoke call) {
  auto args = app::read_args<app::TextMap>(call, "paramMap");
  if (!args) {
    app::reject_error(call.reply, args.error());
    co_return;
  }
  auto url = config::services::service_url(Service::management, "/api/open/client/syncClientStat");
  // A placeholder that one of the two branches below replaces, so that a bad service address and a
  // failed POST share the same error path.
  Result<std::string> body = std::unexpected(Error{});
  if (url)
    body = co_await api_serv::api_http_post_form(std::move(*url), std::move(std::get<0>(*args)));
  else
    body = std::unexpected(url.error());
  if (!body) {
    VLOG_ERROR(kLogTarget, "同步连接数据失败：{}", body.error().message);
    app::resolve_text(call.reply, body.error().message);
    co_return;
  }
  app::resolve_text(call.reply, *body);
}

asio::awaitable<void> on_get_cs_qr_code_list(shell::Invoke call) {
  auto body = co_await signed_get(Service::public_service, "/api/pub/csQrCodeList?BrandCode=" + brand_code_query());
  if (!body) {
    VLOG_ERROR(kLogTarget, "获取获取客服二维码信息失败 {}", body.error().message);
    app::resolve_text(call.reply, body.error().message);
    co_return;
  }
  // Dumping the body as a JSON string escapes its line breaks and keeps the log entry on one line.
  VLOG_DEBUG(kLogTarget, "获取客服信息：{}", jr::dump(nlohmann::json(*body)));
  app::resolve_text(call.reply, *body);
}

asio::awaitable<void> on_check_service(shell::Invoke call) {
  auto body = co_await signed_get(Service::api, "/api/check/service");
  ApiResponse reply;
  // Any status from 200 to 299 counts as connected; the body is not looked at. The timestamp is
  // this machine's clock, unlike the one on_get_cur_time returns.
  if (body) {
    VLOG_DEBUG(kLogTarget, "与服务器连接正常");
    reply = ApiResponse{true, "与服务器连接正常", 200, "", now_ms()};
  } else {
    VLOG_ERROR(kLogTarget, "与服务器连接异常");
    reply = ApiResponse{false, "与服务器连接异常", 500, "", now_ms()};
  }
  call.reply.resolve_raw(reply.to_json());
}

asio::awaitable<void> on_get_cur_time(shell::Invoke call) {
  auto reply = co_await read_service_time();
  call.reply.resolve_raw(reply.to_json());
}

asio::awaitable<void> on_is_duration_greater_than_24_hours(shell::Invoke call) {
  auto args = app::read_args<std::int64_t>(call, "oldTimestamp");
  if (!args) {
    app::reject_error(call.reply, args.error());
    co_return;
  }
  auto time = co_await read_service_time();
  // When the service time could not be read, timestamp is 0; a positive old time then gives a
  // negative difference and the answer false.
  app::resolve_bool(call.reply, more_than_24_hours(time.timestamp, std::get<0>(*args)));
}

asio::awaitable<void> on_get_windows_language(shell::Invoke call) {
  auto name = platform::user_locale_name();
  VLOG_DEBUG(kLogTarget, "System locale name: {}", name);
  app::resolve_text(call.reply, name);
  // Nothing is awaited here, so this statement is what makes the function a coroutine and lets it
  // return an awaitable.
  co_return;
}

asio::awaitable<void> on_cur_env(shell::Invoke call) {
  // Both values come from one copy of the settings, so the account address and the test host
  // belong together.
  auto settings = config::services::current();
  app::resolve_text(call.reply, environment_of(settings.account, settings.lan_test_host));
  co_return;
}

}  // namespace vantrel_iphone_lib::api::command
