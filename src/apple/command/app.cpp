/*
 * Carries out the app commands of one phone and turns their outcomes into replies. Launch, stop,
 * install and uninstall share the coroutine `run_app_line` and differ in a constant `AppLine` row,
 * which holds the argument key, the two line builders and the form of the answer. The coroutine
 * reads the arguments, checks a PC path where the row asks for it, settles the line form, sends
 * one line and ends in `answer`, also when one of the later steps fails. The app list and the icon
 * lookup stand apart, as neither asks for the version class.
 */
#include "apple/command/app.hpp"

#include <nlohmann/json.hpp>

#include "apple/command/app_lookup.hpp"
#include "apple/command/common.hpp"
#include "model/json_read.hpp"
#include "model/link_text.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::apple::command {

namespace {

using Builder = asio::awaitable<Result<void>> (*)(tethra::TethraClient, std::string);

enum class Answers {
  null_always,   // null either way
  ok_or_reason,  // "OK", or the failure's display text
  one_or_zero,   // 1, or 0 on failure
};

struct AppLine {
  std::string_view key;    // the argument after `serial`
  Builder plain;
  Builder tunnel;          // for iOS 17 and later
  std::string_view debug;  // the end of the Debug line; none for app_stop
  Answers answers;
  bool pc_file = false;    // the argument is a file on the PC, read by the helper
};

// The rows live at namespace scope because `run_app_line` holds its row by reference across
// suspensions; a temporary row would be gone when the coroutine resumes.
const AppLine kLaunch{"package", &tethra::app_launch, &tethra::app_launch_tunnel, ", 启动应用", Answers::null_always};
const AppLine kStop{"activity", &tethra::app_stop, &tethra::app_stop_tunnel, "", Answers::null_always};
const AppLine kInstall{"path", &tethra::app_install, &tethra::app_install_tunnel, ", 安装应用", Answers::ok_or_reason,
                       true};
const AppLine kUninstall{"bundleId", &tethra::app_uninstall, &tethra::app_uninstall_tunnel, ", 卸载应用",
                         Answers::one_or_zero};

// `null_always` drops the outcome, so for launch and stop the log line is the one trace of a
// failure. A failed install answers the error's text, a failed uninstall 0.
void answer(shell::Reply& reply, Answers answers, const Result<void>& outcome) {
  switch (answers) {
    case Answers::null_always:
      app::resolve_null(reply);
      return;
    case Answers::ok_or_reason:
      app::resolve_text(reply, outcome ? std::string("OK") : model::error_to_string(outcome.error()));
      return;
    case Answers::one_or_zero:
      app::resolve_uint(reply, outcome ? 1 : 0);
      return;
  }
}

asio::awaitable<void> run_app_line(shell::Invoke call, const AppLine& line) {
  auto args = args_or_reject<std::string, std::string>(call, "serial", line.key);
  if (!args) co_return;
  auto& [serial, value] = *args;
  if (!line.debug.empty()) VLOG_DEBUG(kLogTarget, "设备{}, {}{}", serial, value, line.debug);
  if (line.pc_file) {
    auto checked = pc_path(value, shell::services::Access::read);
    if (!checked) {
      VLOG_ERROR(kLogTarget, "设备:{}运行app错误:{}", serial, checked.error().message);
      answer(call.reply, line.answers, std::unexpected(checked.error()));
      co_return;
    }
    // From here on the helper gets the real path that was checked, not the page's spelling of it;
    // sending the page's text would bypass the result of the check.
    value = std::move(*checked);
  }
  auto client = phone_client(serial);
  auto tunnel = co_await uses_tunnel(serial, client);
  if (!tunnel) {
    // `uses_tunnel` has already logged this failure, so it is just answered here; another log line
    // would report it twice.
    answer(call.reply, line.answers, std::unexpected(tunnel.error()));
    co_return;
  }
  Builder send = *tunnel ? line.tunnel : line.plain;
  auto outcome = co_await send(client.clone(), value);
  if (!outcome) VLOG_ERROR(kLogTarget, "设备:{}运行app错误:{}", serial, outcome.error().message);
  answer(call.reply, line.answers, outcome);
}

}  // namespace

std::string app_list_text(const std::vector<tethra::AppInfo>& apps) {
  // Starting from an explicit array makes an empty list "[]", where a default-constructed value
  // would be JSON null. The ordered type keeps keys in insertion order, while the library's
  // default type sorts them.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& app : apps) list.push_back(tethra::to_json(app));
  return model::json_read::dump(list);
}

asio::awaitable<void> on_get_apk_list(shell::Invoke call) {
  auto args = args_or_reject<std::string>(call, "serial");
  if (!args) co_return;
  auto& [serial] = *args;
  auto apps = co_await tethra::app_list(phone_client(serial));
  if (!apps) {
    VLOG_ERROR(kLogTarget, "设备:{} 查询app列表错误: {}", serial, apps.error().message);
    app::resolve_text(call.reply, "");
    co_return;
  }
  auto text = app_list_text(*apps);
  VLOG_DEBUG(kLogTarget, "get json list: {}", text);
  app::resolve_text(call.reply, text);
}

asio::awaitable<void> on_get_apk_info(shell::Invoke call) {
  // The serial is read (it must be a text) and not used: the lookup never talks to the phone.
  auto args = args_or_reject<std::string, std::string>(call, "serial", "fileName");
  if (!args) co_return;
  auto& [serial, bundle_id] = *args;
  auto icon = co_await lookup_icon(std::move(bundle_id));
  // The lookup's error is dropped here without a log line, so "" stands alike for a refused
  // address, a bad status and a missing icon.
  app::resolve_text(call.reply, icon ? *icon : std::string());
}

asio::awaitable<void> on_launch_app(shell::Invoke call) { return run_app_line(std::move(call), kLaunch); }
asio::awaitable<void> on_app_stop(shell::Invoke call) { return run_app_line(std::move(call), kStop); }
asio::awaitable<void> on_app_install(shell::Invoke call) { return run_app_line(std::move(call), kInstall); }
asio::awaitable<void> on_app_uninstall(shell::Invoke call) { return run_app_line(std::move(call), kUninstall); }

}  // namespace vantrel_iphone_lib::apple::command
