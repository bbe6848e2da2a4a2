/*
 * Asks the service whether a newer version exists and acts on the answer in two loops.
 * check_update repeats until the service answers, has a package made ready and tells the page
 * once. rascal_update_loop keeps asking a second address and hands over to the updater once a
 * package it downloaded is ready. Both go through ask_version, which posts the client's data,
 * decrypts the result member and reads it into an ApiResult. Waits and the optional sources of
 * computer id and token come from mutex-guarded settings that are read anew for each use.
 */
#include "api/version_check.hpp"

#include <map>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/api_serv.hpp"
#include "api/update_app.hpp"
#include "config/services.hpp"
#include "context/app_settings.hpp"
#include "model/json_read.hpp"
#include "secure/service.hpp"
#include "updater/names.hpp"
#include "utils/log.hpp"
#include "utils/secure_util.hpp"

namespace vantrel_iphone_lib {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLoopLog = "vantrel_iphone_lib";
constexpr std::string_view kServLog = api::api_serv::kLogTarget;

std::mutex settings_mutex;
std::optional<api::api_serv::VersionCheckSettings> settings_override;

asio::awaitable<void> wait_for(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

// Strips all quotes at either end, not just one pair; a text of quotes alone becomes empty.
std::string unquote(std::string text) {
  while (!text.empty() && text.front() == '"') text.erase(text.begin());
  while (!text.empty() && text.back() == '"') text.pop_back();
  return text;
}

}  // namespace

namespace api::api_serv {

Result<ApiResult> read_api_result(std::string_view text) {
  auto parsed = model::json_read::parse(text, true);
  if (!parsed) return std::unexpected(parsed.error());
  const auto& value = *parsed;
  static constexpr std::string_view kNames[] = {"down_load_url", "update_app", "rascal_update", "forced_update",
                                                "version"};
  // Positions and names share one order, so an array's element i and an object's member kNames[i]
  // are the same field. Indexing the array is in range only because its length is checked below
  // before the first call.
  auto member = [&](std::size_t i) -> Result<const nlohmann::json*> {
    if (value.is_array()) return &value[i];
    auto it = value.find(kNames[i]);
    if (it == value.end()) return std::unexpected(model::json_read::missing_field(kNames[i]));
    return &*it;
  };
  if (value.is_array() && value.size() != 5)
    return failf("invalid length {}, expected struct ApiResult with 5 elements", value.size());
  if (!value.is_array() && !value.is_object()) return std::unexpected(model::json_read::invalid_type(value, "struct ApiResult"));
  auto text_at = [&](std::size_t i) -> Result<std::string> {
    auto v = member(i);
    if (!v) return std::unexpected(v.error());
    return model::json_read::read_string(**v);
  };
  auto flag_at = [&](std::size_t i) -> Result<bool> {
    auto v = member(i);
    if (!v) return std::unexpected(v.error());
    return model::json_read::read_bool(**v);
  };
  auto url = text_at(0);
  if (!url) return std::unexpected(url.error());
  auto update = flag_at(1);
  if (!update) return std::unexpected(update.error());
  auto rascal = flag_at(2);
  if (!rascal) return std::unexpected(rascal.error());
  auto forced = flag_at(3);
  if (!forced) return std::unexpected(forced.error());
  auto version = text_at(4);
  if (!version) return std::unexpected(version.error());
  return ApiResult{*url, *update, *rascal, *forced, *version};
}

UpdateInfo new_update_info(bool answered, bool update_app, bool forced_update, std::string down_load_url,
                           std::string version) {
  return {answered, update_app, forced_update, std::move(down_load_url), std::move(version)};
}

std::string Rs::to_json() const {
  return fmt::format(R"({{"is_update":{},"is_forced_update":{}}})", is_update, is_forced_update);
}

std::string Rs::debug() const {
  return fmt::format("Rs {{ is_update: {}, is_forced_update: {} }}", is_update, is_forced_update);
}

VersionCheckSettings version_check_settings() {
  std::lock_guard lock(settings_mutex);
  if (!settings_override) settings_override = VersionCheckSettings{};
  return *settings_override;
}

void use_version_check_settings(VersionCheckSettings settings) {
  std::lock_guard lock(settings_mutex);
  settings_override = std::move(settings);
}

// The code is compared exactly, so quotes around a configured value must be removed first, as
// prepare_package does.
std::string_view client_executable_name(std::string_view brand_code) {
  return brand_code == "QBRTN4K2PX" ? updater::kClientExe : updater::kOemClientExe;
}

// The answer has three layers. The outer error means that no address could be built, the exchange
// failed or its body did not parse; an empty optional means the reply had no usable result member;
// the inner error means the result could not be decrypted or read. check_version_once reports the
// first two as unanswered and the last as answered.
asio::awaitable<Result<std::optional<Result<ApiResult>>>> ask_version(std::string_view path) {
  auto settings = version_check_settings();
  auto url = config::services::service_url(config::services::Service::api, path);
  if (!url) co_return std::unexpected(url.error());
  std::map<std::string, std::string> form;
  form["brand_code"] = unquote(brand_code_from_config());
  form["client_version"] = std::string(context::kClientVersion);
  form["computer_id"] = settings.computer_id ? settings.computer_id() : utils::secure_util::get_computer_id();
  form["token"] = settings.token ? settings.token() : secure::service::read_token_cache().value_or(std::string());
  auto body = co_await api_http_post_form(*url, std::move(form));
  if (!body) co_return std::unexpected(body.error());
  auto parsed = model::json_read::parse(*body);
  if (!parsed) co_return std::unexpected(parsed.error());
  // A reply that is no object gets end() and so counts as having no result; the end test must come
  // before is_null().
  auto it = parsed->is_object() ? parsed->find("result") : parsed->end();
  if (it == parsed->end() || it->is_null()) co_return std::nullopt;
  auto plain = decrypt_response(json_value_to_string(*it));
  if (!plain) co_return std::optional<Result<ApiResult>>(std::unexpected(plain.error()));
  co_return std::optional<Result<ApiResult>>(read_api_result(unquote(*plain)));
}

asio::awaitable<UpdateInfo> check_version_once() {
  VLOG_DEBUG(kLoopLog, "check_update获取当前版本号：{}", context::kClientVersion);
  auto answer = co_await ask_version("/api/check/version");
  // An unanswered check makes check_update ask again; a result that arrived but cannot be read
  // counts as answered without an update, which ends the asking.
  if (!answer || !*answer) co_return new_update_info(false, false, false, "", "");
  if (!**answer) {
    VLOG_ERROR(kLoopLog, "错误信息：{}", (**answer).error());
    co_return new_update_info(true, false, false, "", "");
  }
  const ApiResult& r = ***answer;
  co_return new_update_info(true, r.update_app, r.forced_update, r.down_load_url, r.version);
}

// info is a reference held across a suspension, so the caller must keep it alive until the result
// is there; check_update holds it in its own coroutine.
asio::awaitable<Rs> prepare_package(const UpdateInfo& info) {
  if (!info.update_app) co_return Rs{};
  auto folder = update_app::update_folder();
  if (!folder) co_return Rs{};
  std::string brand = unquote(brand_code_from_config());
  VLOG_DEBUG(kServLog, "brand_code_clone：{}", brand);
  const fs::path exe = *folder / client_executable_name(brand);
  std::error_code ec;
  bool ready = false;
  if (!fs::exists(exe, ec)) {
    VLOG_ERROR(kServLog, "File does not exist.");
  } else if (auto local = update_app::read_file_version(exe); local && *local == info.version) {
    VLOG_DEBUG(kServLog, "已存在最新更新文件，无需重新下载更新文件");
    ready = true;
  }
  if (!ready) ready = (co_await update_app::download_update_package(info.down_load_url, info.version)).success;
  co_return ready ? Rs{true, info.forced_update} : Rs{};
}

// True only when the flag was set and the package was downloaded and unpacked. The package already
// in the folder is not consulted, so a set flag leads to a download in each cycle.
asio::awaitable<Result<bool>> check_rascal_update() {
  VLOG_DEBUG(kLoopLog, "check_rascal_update获取当前版本号：{}", context::kClientVersion);
  auto answer = co_await ask_version("/api/check/rascalVersion");
  if (!answer) co_return std::unexpected(answer.error());
  if (!*answer) co_return false;
  const auto& result = **answer;
  if (!result) co_return std::unexpected(result.error());
  if (!result->rascal_update) co_return false;
  co_return (co_await update_app::download_update_package(result->down_load_url, result->version)).success;
}

}  // namespace api::api_serv

asio::awaitable<void> check_update(shell::AppHandle handle) {
  while (true) {
    // Inside the loop, so a repeated attempt waits retry_wait and then start_wait again.
    co_await wait_for(api::api_serv::version_check_settings().start_wait);
    auto info = co_await api::api_serv::check_version_once();
    if (info.answered) {
      auto rs = co_await api::api_serv::prepare_package(info);
      VLOG_DEBUG(kLoopLog, "VUE接收到的数据:{}", rs.debug());
      if (!handle) {
        VLOG_ERROR(kLoopLog, "check_update error: {}", "no application handle");
      } else if (auto sent = handle->emit("check_update", rs.to_json()); !sent) {
        VLOG_ERROR(kLoopLog, "check_update error: {}", sent.error());
      }
      co_return;
    }
    co_await wait_for(api::api_serv::version_check_settings().retry_wait);
    VLOG_DEBUG(kLoopLog, "继续调用服务端请求版本号,直到请求到为止");
  }
}

asio::awaitable<void> rascal_update_loop() {
  while (true) {
    auto cycle = co_await api::api_serv::check_rascal_update();
    if (!cycle) {
      VLOG_ERROR(kLoopLog, "检测流氓更新异常{}", cycle.error());
    } else if (*cycle) {
      // With the default settings this comes back only when the launch failed; the loop then tries
      // again after rascal_period.
      api::update_app::hand_over_forced_update();
    }
    co_await wait_for(api::api_serv::version_check_settings().rascal_period);
  }
}

}  // namespace vantrel_iphone_lib
