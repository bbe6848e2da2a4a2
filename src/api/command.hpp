#pragma once
// The page's information commands: the brand's advertising and cloud-service information, the
// version notice, the support contacts, client statistics, the connectivity check, the service
// time and a 24-hour test on it, the user's language and the name of the service environment.
// None refuses a call once its arguments are read: failures are answered as values.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shell/invoke.hpp"

namespace vantrel_iphone_lib::api::command {

inline constexpr std::string_view kLogTarget = "vantrel_iphone_lib::api::command";

// The reply of the connectivity and time commands, written {success, message, code, result,
// timestamp} in this order.
struct ApiResponse {
  bool success = false;
  std::string message;
  std::uint16_t code = 0;
  std::string result;
  std::int64_t timestamp = 0;

  std::string to_json() const;
};

// The service's time: {true, "获取时间成功", 200, "", ms} or {false, "获取时间失败", 500, "", 0}.
boost::asio::awaitable<ApiResponse> read_service_time();

// More than 24 hours (86,400,000 ms) from `old_ms` to `now_ms`, the difference wrapping around.
bool more_than_24_hours(std::int64_t now_ms, std::int64_t old_ms);

// The environment an account-service address names: "local", "dev", "preprod", "stage", "prod" or
// "unknown".
std::string environment_of(std::string_view account_address, std::string_view lan_test_host);

boost::asio::awaitable<void> on_oem_adv_config(shell::Invoke call);
boost::asio::awaitable<void> on_get_brand_cloud_service(shell::Invoke call);
boost::asio::awaitable<void> on_version_notice(shell::Invoke call);
boost::asio::awaitable<void> on_sync_client_stat(shell::Invoke call);
boost::asio::awaitable<void> on_get_cs_qr_code_list(shell::Invoke call);
boost::asio::awaitable<void> on_check_service(shell::Invoke call);
boost::asio::awaitable<void> on_get_cur_time(shell::Invoke call);
boost::asio::awaitable<void> on_is_duration_greater_than_24_hours(shell::Invoke call);
boost::asio::awaitable<void> on_get_windows_language(shell::Invoke call);
boost::asio::awaitable<void> on_cur_env(shell::Invoke call);

}  // namespace vantrel_iphone_lib::api::command
