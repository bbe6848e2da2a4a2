#pragma once
// The two version checks: the one after start-up, which tells the page whether an update lies
// ready (event "check_update"), and the forced-update check, which installs at once when the
// service says so.
//
//   runtime::spawn(ex, rascal_update_loop(), "check_rascal_update");
//   runtime::spawn(ex, check_update(handle), "check_update");

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shell/app_handle.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib {

namespace api::api_serv {

// The service's answer to a version check.
struct ApiResult {
  std::string down_load_url;
  bool update_app = false;
  bool rascal_update = false;
  bool forced_update = false;
  std::string version;
};

// All five members required; other members ignored; a repeated member, a wrong type or text
// after the value refused; also read as an array of the five in this order.
Result<ApiResult> read_api_result(std::string_view text);

struct UpdateInfo {
  bool answered = false;
  bool update_app = false;
  bool forced_update = false;
  std::string down_load_url;
  std::string version;
};
UpdateInfo new_update_info(bool answered, bool update_app, bool forced_update, std::string down_load_url,
                           std::string version);

// The page event's payload {is_update, is_forced_update}.
struct Rs {
  bool is_update = false;
  bool is_forced_update = false;
  std::string to_json() const;
  std::string debug() const;
};

// Where the checks wait and what they send; tests shorten the waits. An empty identity or token
// function takes the computer identity and the token cache.
struct VersionCheckSettings {
  std::chrono::milliseconds start_wait{5000};
  std::chrono::milliseconds retry_wait{60000};
  std::chrono::milliseconds rascal_period{86400000};
  std::function<std::string()> computer_id;
  std::function<std::string()> token;
};
VersionCheckSettings version_check_settings();
void use_version_check_settings(VersionCheckSettings settings);

// The package executable's name in the update folder for a brand code (quotes removed).
std::string_view client_executable_name(std::string_view brand_code);

// One answer of the service at `path` ("/api/check/version", "/api/check/rascalVersion"): an
// error when the request failed (no reply, a status outside 200-299) or the body is not JSON;
// none when it holds no "result" (missing or null); else the decrypted and read ApiResult or why
// it could not be read.
boost::asio::awaitable<Result<std::optional<Result<ApiResult>>>> ask_version(std::string_view path);

// One attempt of the start-up check.
boost::asio::awaitable<UpdateInfo> check_version_once();
// Whether the package offered lies ready in the update folder, downloading it when needed.
boost::asio::awaitable<Rs> prepare_package(const UpdateInfo& info);

// One forced-update cycle: true when a forced update was downloaded and unpacked.
boost::asio::awaitable<Result<bool>> check_rascal_update();

}  // namespace api::api_serv

// The start-up check: waits, asks until answered, emits "check_update" once, ends.
boost::asio::awaitable<void> check_update(shell::AppHandle handle);
// The forced-update check for the program's whole life.
boost::asio::awaitable<void> rascal_update_loop();

}  // namespace vantrel_iphone_lib
