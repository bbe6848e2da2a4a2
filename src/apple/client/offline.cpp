#include "apple/client/offline.hpp"

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "apple/api.hpp"
#include "apple/client/gesture.hpp"
#include "apple/detail/tcp_connect.hpp"
#include "apple/client_center/forward_ports.hpp"
#include "apple/settings_cell.hpp"
#include "apple/tethra.hpp"
#include "store/client.hpp"
#include "store/device_record.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::apple::client {

namespace asio = boost::asio;

namespace {

// Whether the helper's forward of the phone's agent port still listens. A phone unplugged and
// plugged back within one watch period is listed again, but the helper ended its forwards with
// the unplug: the phone must go offline to be set up again. Only a refused connection says so;
// the connection is closed at once and nothing is sent on it.
asio::awaitable<bool> forward_refused(std::uint16_t port, std::chrono::milliseconds limit) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto outcome = co_await detail::connect_within(socket, "127.0.0.1", port, limit);
  co_return !outcome.timed_out && outcome.error == asio::error::connection_refused;
}

}  // namespace

OfflineSettings offline_settings() { return settings_cell_of<OfflineSettings>().get(); }
void set_offline_settings(OfflineSettings s) { settings_cell_of<OfflineSettings>().set(std::move(s)); }

asio::awaitable<void> listener_offline_notify(std::shared_ptr<store::DeviceRecord> record,
                                              client_center::FrameSender frame_sender) {
  auto s = offline_settings();
  const std::string& serial = record->serial;
  std::string reason;
  int empty_lists = 0;
  for (;;) {
    auto listed = co_await tethra::list_udids(tethra::local_client());
    // A helper that cannot be asked counts as listing the phone: only `closed` can then end it.
    if (listed) {
      if (listed->empty()) {
        if (++empty_lists >= 2) {
          reason = "listener_offline_notify vec_device已经清空: " + serial;
          break;
        }
        co_await s.sleep(s.empty_list_retry);
        continue;
      }
      if (std::find(listed->begin(), listed->end(), serial) == listed->end()) {
        reason = "listener_offline_notify vec_device已经存在: " + serial;
        break;
      }
    }
    if (record->closed.load()) {
      reason = "listener_offline_notify share_client.closed: " + serial;
      break;
    }
    // Only a phone the helper lists is looked at: while the helper cannot be asked, its forwards
    // are down with it and the watchdog sees to the phones.
    if (listed && co_await forward_refused(record->wda_port.load(std::memory_order_relaxed), s.forward_probe_timeout)) {
      reason = "listener_offline_notify forward已断开: " + serial;
      break;
    }
    empty_lists = 0;
    co_await s.sleep(s.watch_period);
  }
  co_await offline_notify(std::move(reason), std::move(record), std::move(frame_sender));
}

asio::awaitable<void> offline_notify(std::string reason, std::shared_ptr<store::DeviceRecord> record,
                                     client_center::FrameSender frame_sender) {
  if (!record || record->serial.empty()) co_return;
  if (record->offline_started.exchange(true)) co_return;
  record->closed.exchange(true);
  const std::string serial = record->serial;
  // A newer start of the phone has replaced this record already (two starts raced): its
  // forwards, announcements and entry are not this record's to end.
  auto stored = co_await store::client::query(serial);
  bool replaced = stored && stored != record;
  stored.reset();
  {
    auto input_task = co_await record->input_task.lock();
    if (auto handle = std::exchange(*input_task, std::nullopt)) handle->cancel();

    // Forwards and the gone frame go before the entry is released: once the store no longer
    // holds the phone, the reconciliation may start it again, and that start's forwards and
    // announcements must come after these.
    if (replaced) {
      VLOG_WARN(kClientLogTarget, "offline_notify iphone设备成功下线：{}, 类型：{}", serial, reason);
      co_return;
    }
    auto helper = tethra::local_client();
    helper.udid = serial;
    (void)co_await tethra::send_udid_line(std::move(helper), tethra::words::forward_delete_udid);
    api::forget_connections(record->wda_port.load(std::memory_order_relaxed));
    client_center::release_forward_ports(serial);

    auto gone = client_center::Payload::gone(serial, record->device_model);
    bool announced = frame_sender && co_await client_center::send_frame(frame_sender, std::move(gone));
    if (!announced) VLOG_ERROR(kClientLogTarget, "offline_notify disconnect发送消息失败{}", "channel closed");

    (void)co_await store::client::remove_record(serial, record);
  }
  VLOG_WARN(kClientLogTarget, "offline_notify iphone设备成功下线：{}, 类型：{}", serial, reason);
}

}  // namespace vantrel_iphone_lib::apple::client

namespace vantrel_iphone_lib::apple::client_center {

boost::asio::awaitable<void> mark_device_closed(std::string serial) {
  auto record = co_await store::client::query(std::move(serial));
  if (record) record->closed.exchange(true);
}

}  // namespace vantrel_iphone_lib::apple::client_center
