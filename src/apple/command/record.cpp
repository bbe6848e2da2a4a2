/*
 * Answers the page's commands about a phone from the device store or with fixed values, without a
 * request to the phone. The commands that use the store look up a shared record by serial and load
 * or store its atomic fields, so what on_switch_direction writes is what on_get_size reports
 * afterwards. A phone that is not stored still gets a normal answer, an empty text or null.
 */
#include "apple/command/record.hpp"

#include <string>
#include <vector>

#include "apple/client/offline.hpp"
#include "apple/command/common.hpp"
#include "store/client.hpp"
#include "store/other.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::apple::command {

namespace {

// Every piece between two ",", empty ones included.
std::vector<std::string> split_serials(std::string_view text) {
  // "a,,b" gives "a", "", "b", and "a," gives "a", "". An empty text gives one empty piece, so the
  // result is never empty and callers have to skip the blanks themselves.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    pieces.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    // A comma at the very end puts start at text.size(), which substr still accepts; the next turn
    // then adds the empty last piece and ends.
    start = comma + 1;
  }
  return pieces;
}

}  // namespace

asio::awaitable<void> on_close_device(shell::Invoke call) {
  auto args = args_or_reject<std::string>(call, "serials");
  if (!args) co_return;
  auto& [serials] = *args;
  if (!serials.empty()) {
    auto pieces = split_serials(serials);
    // Last to first, one after the other.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
      // Doubled or trailing commas leave empty pieces, which name no phone.
      if (it->empty()) continue;
      co_await client_center::mark_device_closed(*it);
    }
  }
  // The answer goes out after the last phone was marked, and it is null even when the list held no
  // serial.
  app::resolve_null(call.reply);
}

asio::awaitable<void> on_get_size(shell::Invoke call) {
  auto args = args_or_reject<std::string>(call, "serial");
  if (!args) co_return;
  auto& [serial] = *args;
  auto record = co_await store::client::query(serial);
  if (!record) {
    app::resolve_text(call.reply, "");
    co_return;
  }
  std::uint32_t scale = record->scale.load(std::memory_order_relaxed);
  // The record keeps sides in units that scale turns into pixels: 390 by 844 at scale 3 answers
  // "1170x2532".
  std::uint32_t width = record->width.load(std::memory_order_relaxed) * scale;
  std::uint32_t height = record->height.load(std::memory_order_relaxed) * scale;
  app::resolve_text(call.reply, std::to_string(width) + "x" + std::to_string(height));
}

asio::awaitable<void> on_switch_direction(shell::Invoke call) {
  auto args = args_or_reject<std::string, std::string>(call, "serial", "direction");
  if (!args) co_return;
  auto& [serial, direction] = *args;
  VLOG_INFO(kLogTarget, "设备{}, 收到方向改变通知:{}", serial, direction);
  auto record = co_await store::client::query(serial);
  if (!record) {
    app::resolve_null(call.reply);
    co_return;
  }
  const bool vertical = direction == "vertical";
  // The flag follows the word on each call, while the sides below are exchanged only when they
  // contradict it.
  record->landscape.store(!vertical, std::memory_order_relaxed);
  std::uint32_t height = record->height.load(std::memory_order_relaxed);
  std::uint32_t width = record->width.load(std::memory_order_relaxed);
  // Comparing the sides first makes a repeated notice harmless: "horizontal" turns 390x844 into
  // 844x390, and a second "horizontal" finds width above height and leaves it. Equal sides are
  // never exchanged.
  if ((vertical && height < width) || (direction == "horizontal" && width < height)) {
    VLOG_DEBUG(kLogTarget, "设备{}, 执行方向改变", serial);
    record->width.store(height, std::memory_order_relaxed);
    record->height.store(width, std::memory_order_relaxed);
  }
  app::resolve_null(call.reply);
}

asio::awaitable<void> on_get_ws_port(shell::Invoke call) {
  std::uint16_t port = co_await store::other::get_ws_port();
  app::resolve_uint(call.reply, port);
}

asio::awaitable<void> on_get_device_mode(shell::Invoke call) {
  auto args = args_or_reject<std::string>(call, "serial");
  if (!args) co_return;
  // The serial goes to the log alone; the answer is the same for every phone. Parsing it still
  // matters, since a call without a valid serial ends above.
  VLOG_DEBUG(kLogTarget, "获取到手机串号连接模式:{}", std::get<0>(*args));
  app::resolve_uint(call.reply, 0);
}

asio::awaitable<void> on_get_serial_ip(shell::Invoke call) {
  auto args = args_or_reject<std::string>(call, "serial");
  if (!args) co_return;
  VLOG_DEBUG(kLogTarget, "get_serial_ip:{}", std::get<0>(*args));
  app::resolve_text(call.reply, "");
}

asio::awaitable<void> on_device_is_accessible(shell::Invoke call) {
  auto args = args_or_reject<std::string>(call, "serial");
  if (!args) co_return;
  VLOG_DEBUG(kLogTarget, "device_is_accessible:{}", std::get<0>(*args));
  app::resolve_bool(call.reply, false);
}

}  // namespace vantrel_iphone_lib::apple::command
