/*
 * Sends photos and videos to a phone's agent, and locks, unlocks or queries its screen. The
 * handlers find the phone's record by its serial and take the agent's port from it right before
 * the request. Both uploads run through `push_media`, where a constant `MediaPush` row chooses the
 * upload function and the texts. Failures do not change the form of a reply: uploads and locking
 * answer null, the lock query a boolean.
 */
#include "apple/command/media.hpp"

#include <filesystem>

#include "apple/api.hpp"
#include "apple/command/common.hpp"
#include "store/client.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::apple::command {

namespace {

using Upload = asio::awaitable<Result<void>> (*)(std::filesystem::path, std::uint16_t);

struct MediaPush {
  std::string_view what;     // in the Debug line: ", 推送图片:" or ", 推送视频:"
  Upload upload;
  std::string_view failure;  // the start of the standard-output line
};

const MediaPush kPhoto{", 推送图片:", &api::wda_import_photo, "推送图片到手机报错："};
const MediaPush kVideo{", 推送视频:", &api::wda_import_video, "推送视频到手机报错："};

asio::awaitable<void> push_media(shell::Invoke call, const MediaPush& media) {
  auto args = args_or_reject<std::string, std::string>(call, "serial", "path");
  if (!args) co_return;
  auto& [serial, path] = *args;
  VLOG_DEBUG(kLogTarget, "设备{}{}{}到手机", serial, media.what, path);
  // The path is checked before the record is queried, so a refused path is printed even for an
  // unknown phone, while an accepted path for an unknown phone prints nothing.
  auto checked = pc_path(path, shell::services::Access::read);
  if (!checked) {
    print_line(std::string(media.failure) + checked.error().message);
  } else if (auto record = co_await store::client::query(serial)) {
    auto pushed = co_await media.upload(*checked, record->wda_port.load(std::memory_order_relaxed));
    if (!pushed) print_line(std::string(media.failure) + pushed.error().message);
  }
  app::resolve_null(call.reply);
}

}  // namespace

asio::awaitable<void> on_push_photo(shell::Invoke call) { return push_media(std::move(call), kPhoto); }
asio::awaitable<void> on_push_video(shell::Invoke call) { return push_media(std::move(call), kVideo); }

asio::awaitable<void> on_lock_screen(shell::Invoke call) {
  auto args = args_or_reject<std::string, std::uint8_t>(call, "serial", "lock");
  if (!args) co_return;
  auto& [serial, lock] = *args;
  VLOG_DEBUG(kLogTarget, "设备{}锁屏lock:{}", serial, lock);
  if (auto record = co_await store::client::query(serial)) {
    // The values 0 and 2 both lead to "/wda/unlock". The agent's answer is dropped, so the null
    // reply does not tell whether the screen changed.
    std::string url = agent_base(*record) + (lock == 1 ? "/wda/lock" : "/wda/unlock");
    (void)co_await api::post_json_str(std::move(url), "");
  }
  app::resolve_null(call.reply);
}

asio::awaitable<void> on_screen_locked(shell::Invoke call) {
  auto args = args_or_reject<std::string>(call, "serial");
  if (!args) co_return;
  auto& [serial] = *args;
  VLOG_DEBUG(kLogTarget, "设备{} 获取锁屏状态", serial);
  // Becomes true when the record, the request and the parsing succeed and the parsed value is
  // true. The starting value covers the other paths, which leave no log line here.
  bool locked = false;
  if (auto record = co_await store::client::query(serial)) {
    auto reply = co_await api::get_text(agent_base(*record) + "/wda/locked");
    if (reply) {
      if (auto result = api::parse_locked_result(*reply)) locked = result->value;
    }
  }
  app::resolve_bool(call.reply, locked);
}

}  // namespace vantrel_iphone_lib::apple::command
