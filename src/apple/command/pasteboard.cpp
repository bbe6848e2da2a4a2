/*
 * Moves text between the PC and a phone's pasteboard, and triggers paste, copy, typing and Enter
 * through the phone's agent. A handler reads its arguments, fetches the record by serial and sends
 * at most one agent request; the pasteboard, paste and copy requests first read the session id
 * from the record. Apart from the pull, which passes on the agent's text, the replies are fixed
 * and say nothing about success. Typing is guarded by the record's `text_busy` flag, which admits
 * one typing at a time.
 */
#include "apple/command/pasteboard.hpp"

#include <nlohmann/json.hpp>

#include "apple/api.hpp"
#include "apple/command/common.hpp"
#include "store/client.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::apple::command {

namespace {

// Clears a phone's typing flag when the typing ends, however it ends.
class TypingFlag {
 public:
  // The caller must have set the flag already; the constructor takes over just the duty to clear
  // it.
  explicit TypingFlag(std::shared_ptr<store::DeviceRecord> record) : record_(std::move(record)) {}
  // A copy would clear the flag when it is destroyed, while the typing of the first object may
  // still be running.
  TypingFlag(const TypingFlag&) = delete;
  TypingFlag& operator=(const TypingFlag&) = delete;
  // This also runs when an exception leaves the block or the suspended coroutine is destroyed. A
  // flag left set would turn away every later typing on this record.
  ~TypingFlag() { record_->text_busy.store(false); }

 private:
  // Shared ownership keeps the record alive until the destructor has written to it.
  std::shared_ptr<store::DeviceRecord> record_;
};

// POST <agent>/session/<sid><path> with the empty JSON string; the reply text.
asio::awaitable<Result<std::string>> post_session_empty(store::DeviceRecord& record, std::string_view path) {
  // `record` is a reference that is used again after this suspension, so the caller must hold its
  // shared pointer until the call has finished.
  auto sid = co_await session_of(record);
  co_return co_await api::post_json_str(agent_base(record) + "/session/" + sid + std::string(path), "");
}

}  // namespace

asio::awaitable<void> on_push_pasteboard(shell::Invoke call) {
  auto args = args_or_reject<std::string, std::string>(call, "serial", "text");
  if (!args) co_return;
  auto& [serial, text] = *args;
  VLOG_DEBUG(kLogTarget, "设备{}, 同步文本到手机粘贴板", serial);
  api::Json body;
  // As a JSON value the text needs no escaping here; quotes and line breaks in it are handled when
  // the body is serialised.
  body["value"] = std::move(text);
  if (auto record = co_await store::client::query(serial)) {
    auto sid = co_await session_of(*record);
    (void)co_await api::post_json(agent_base(*record) + "/session/" + sid + "/wda/pushPasteboard", std::move(body));
  }
  app::resolve_null(call.reply);
}

asio::awaitable<void> on_pull_pasteboard(shell::Invoke call) {
  auto args = args_or_reject<std::string>(call, "serial");
  if (!args) co_return;
  auto& [serial] = *args;
  VLOG_DEBUG(kLogTarget, "设备{}, 拉取手机粘贴板到电脑", serial);
  auto record = co_await store::client::query(serial);
  if (!record) {
    // An unknown phone gives "" without a log line, whereas a failed request below is logged
    // before it gives the same answer.
    app::resolve_text(call.reply, "");
    co_return;
  }
  auto reply = co_await post_session_empty(*record, "/wda/pullPasteboard");
  if (!reply) {
    VLOG_ERROR(kLogTarget, "拉取手机粘贴板到电脑错误:{}", reply.error().message);
    app::resolve_text(call.reply, "");
    co_return;
  }
  app::resolve_text(call.reply, *reply);
}

asio::awaitable<void> on_paste(shell::Invoke call) {
  auto args = args_or_reject<std::string>(call, "serial");
  if (!args) co_return;
  auto& [serial] = *args;
  VLOG_DEBUG(kLogTarget, "设备{}, 点击手机粘贴菜单", serial);
  if (auto record = co_await store::client::query(serial))
    (void)co_await post_session_empty(*record, "/wda/paste");
  app::resolve_null(call.reply);
}

asio::awaitable<void> on_copy(shell::Invoke call) {
  auto args = args_or_reject<std::string>(call, "serial");
  if (!args) co_return;
  auto& [serial] = *args;
  VLOG_DEBUG(kLogTarget, "设备{}, 点击手机复制菜单", serial);
  if (auto record = co_await store::client::query(serial)) {
    auto sid = co_await session_of(*record);
    (void)co_await api::wda_copy(record->wda_port.load(std::memory_order_relaxed), sid);
  }
  app::resolve_null(call.reply);
}

asio::awaitable<void> on_paste_text(shell::Invoke call) {
  auto args = args_or_reject<std::string, std::string>(call, "serial", "message");
  if (!args) co_return;
  auto& [serial, message] = *args;
  VLOG_DEBUG(kLogTarget, "设备{}, 收到粘贴文字:{}", serial, message);
  auto record = co_await store::client::query(serial);
  if (!record) {
    app::resolve_null(call.reply);
    co_return;
  }
  // Test and set in one step: of two typings that arrive together exactly one goes ahead.
  if (record->text_busy.exchange(true)) {
    // The old value was true, so another typing owns the flag. This path must leave before a
    // `TypingFlag` exists, because its destructor would clear the flag under the typing that is
    // still running.
    VLOG_WARN(kLogTarget, "设备{}, 正在执行粘贴中...", serial);
    app::resolve_null(call.reply);
    co_return;
  }
  {
    // The pointer is copied, not moved, because `record` is used again below. The block closes
    // before the answer is given, so this typing has released the flag by the time the page hears
    // back and may send the next text.
    TypingFlag typing(record);
    model::SendKeys keys;
    keys.value.push_back(std::move(message));
    keys.frequency = 30;
    (void)co_await api::send_keys(record->wda_port.load(std::memory_order_relaxed), std::move(keys));
  }
  app::resolve_null(call.reply);
}

asio::awaitable<void> on_input_enter(shell::Invoke call) {
  auto args = args_or_reject<std::string>(call, "serial");
  if (!args) co_return;
  auto& [serial] = *args;
  VLOG_DEBUG(kLogTarget, "设备{}, 收到回车", serial);
  if (auto record = co_await store::client::query(serial))
    (void)co_await api::action_keys(record->wda_port.load(std::memory_order_relaxed), "\r");
  // The 1 is also the answer for an unknown phone and for a key request that failed.
  app::resolve_uint(call.reply, 1);
}

}  // namespace vantrel_iphone_lib::apple::command
