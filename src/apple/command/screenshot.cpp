/*
 * Takes screenshots through the helper, pushes them into the phone's album and reboots phones.
 * Both screenshot commands go through save_screenshot, which asks for the phone's version class to
 * choose the plain or the tunnel line. The album push needs a fixed order: folder, saved file,
 * then the upload of that file to the agent port from the device record. The commands answer null
 * whether or not the phone did its part, so failures show in the log or on the standard output.
 */
#include "apple/command/screenshot.hpp"

#include <filesystem>
#include <system_error>

#include "apple/api.hpp"
#include "apple/command/common.hpp"
#include "config/data_dir.hpp"
#include "store/client.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::apple::command {

namespace {

// Sends the phone's screenshot line for `path`; failures are logged, the caller goes on.
asio::awaitable<Result<void>> save_screenshot(const std::string& serial, const std::string& path) {
  // The client is cloned for each helper call because those take it by value and this function
  // still needs its own.
  auto client = phone_client(serial);
  auto tunnel = co_await uses_tunnel(serial, client);
  // The one error the caller gets to see: without the class there is no telling which line to
  // send.
  if (!tunnel) co_return std::unexpected(tunnel.error());
  Result<void> saved;
  if (*tunnel)
    saved = co_await tethra::screenshot_save_tunnel(client.clone(), path);
  else
    saved = co_await tethra::screenshot_save(client.clone(), path);
  if (!saved) VLOG_ERROR(kLogTarget, "设备:{}运行app错误:{}", serial, saved.error().message);
  // A failed save was logged above and still counts as success here, so push_screenshot_to_album
  // goes on to the upload.
  co_return Result<void>{};
}

}  // namespace

Result<std::string> screenshot_folder() {
  auto data_dir = config::app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  std::string folder = *data_dir + "/screenshot";
  if (!config::path_exists(folder)) {
    std::error_code ignored;
    // The error_code overload keeps a file system failure from throwing out of this function.
    std::filesystem::create_directories(folder, ignored);
  }
  return folder;
}

asio::awaitable<void> push_screenshot_to_album(std::string serial) {
  VLOG_DEBUG(kLogTarget, "设备{}, 截图保存到手机", serial);
  auto folder = screenshot_folder();
  if (!folder) co_return;
  // A random name keeps pushes that run at the same time, even for one phone, from writing to the
  // same file.
  std::string file = *folder + "/" + tethra::uuid_to_string(tethra::random_uuid()) + ".png";
  VLOG_DEBUG(kLogTarget, "保存图片文件名:{}", file);
  // Without the version class nothing is saved, so there is nothing to push.
  auto saved = co_await save_screenshot(serial, file);
  if (!saved) co_return;
  // Looked up after the save, so the port is the one the record holds when the upload starts.
  auto record = co_await store::client::query(serial);
  if (!record) co_return;
  auto pushed = co_await api::wda_import_photo(file, record->wda_port.load(std::memory_order_relaxed));
  if (!pushed) print_line("推送图片到手机报错：" + pushed.error().message);
}

asio::awaitable<void> on_screenshot(shell::Invoke call) {
  auto args = args_or_reject<std::string, std::string>(call, "serial", "outFile");
  if (!args) co_return;
  auto& [serial, out_file] = *args;
  VLOG_DEBUG(kLogTarget, "设备{}, {}, 截图", serial, out_file);
  // The helper writes the file where the page says, as far as the page may write.
  if (auto checked = pc_path(out_file, shell::services::Access::write))
    co_await save_screenshot(serial, *checked);
  else
    VLOG_ERROR(kLogTarget, "设备:{}运行app错误:{}", serial, checked.error().message);
  app::resolve_null(call.reply);
}

asio::awaitable<void> on_screenshot_push(shell::Invoke call) {
  auto args = args_or_reject<std::string>(call, "serial");
  if (!args) co_return;
  auto& [serial] = *args;
  co_await push_screenshot_to_album(std::move(serial));
  app::resolve_null(call.reply);
}

asio::awaitable<void> on_reboot(shell::Invoke call) {
  auto args = args_or_reject<std::string>(call, "serial");
  if (!args) co_return;
  auto& [serial] = *args;
  VLOG_DEBUG(kLogTarget, "设备{}重启", serial);
  // The reply text is not used; only a failed exchange is logged.
  auto rebooted = co_await tethra::send_udid_line(phone_client(serial), tethra::words::device_reboot);
  if (!rebooted) VLOG_ERROR(kLogTarget, "设备:{} 重启错误: {}", serial, rebooted.error().message);
  app::resolve_null(call.reply);
}

}  // namespace vantrel_iphone_lib::apple::command
