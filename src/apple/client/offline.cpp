#include "apple/client/offline.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "apple/api.hpp"
#include "apple/client/gesture.hpp"
#include "apple/detail/tcp_connect.hpp"
#include "apple/client_center/forward_ports.hpp"
#include "apple/settings_cell.hpp"
#include "apple/tethra.hpp"
#include "store/channel.hpp"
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

// The helper's list, shared by the watchers. With a wall of phones every watcher would ask for
// the same list every period on a connection of its own; instead a watcher joins a LIST exchange
// that is on its way, or takes one answered a moment ago, as long as that exchange started after
// its own previous look: no watcher acts on a list older than one it has seen. A failed exchange
// is shared like a list.
using SharedOutcome = std::shared_ptr<const Result<std::vector<std::string>>>;
using Clock = std::chrono::steady_clock;

struct ListExchange {
  std::uint64_t stamp = 0;  // orders exchanges and looks: taken under the mutex from one counter
  SharedOutcome outcome;    // none while the exchange is on its way
  Clock::time_point answered;
  std::vector<store::OneShotSender<SharedOutcome>> waiting;
};

struct SharedList {
  std::mutex mutex;
  std::uint64_t counter = 0;
  std::shared_ptr<ListExchange> newest;  // the exchange started last
};

SharedList& shared_list() {
  static auto* shared = new SharedList;  // used by watchers whose frames may outlive static objects
  return *shared;
}

std::uint64_t next_stamp() {
  std::lock_guard lock(shared_list().mutex);
  return ++shared_list().counter;
}

// One look at the helper's list. `last_look` is the stamp of the watcher's previous look (or of
// its start) and becomes this look's: only an exchange with a later stamp may answer it. An
// answered one is taken while it is at most `reuse_for` old.
asio::awaitable<SharedOutcome> look_at_list(std::uint64_t& last_look, Clock::duration reuse_for) {
  auto& shared = shared_list();
  auto ex = co_await asio::this_coro::executor;
  SharedOutcome taken;
  std::optional<store::OneShotReceiver<SharedOutcome>> joined;
  std::shared_ptr<ListExchange> mine;
  {
    std::lock_guard lock(shared.mutex);
    const std::uint64_t since = std::exchange(last_look, ++shared.counter);
    const auto& newest = shared.newest;
    const bool newer = newest && newest->stamp > since;  // started after this watcher's previous look
    if (newer && !newest->outcome) {
      auto [sender, receiver] = store::one_shot<SharedOutcome>(ex);
      newest->waiting.push_back(std::move(sender));
      joined = std::move(receiver);
    } else if (newer && Clock::now() - newest->answered <= reuse_for) {
      taken = newest->outcome;
    } else {
      // This look asks the helper itself; the exchange carries the look's own stamp, so that the
      // watcher's next look (a retry after an empty list included) needs a newer one.
      mine = std::make_shared<ListExchange>();
      mine->stamp = last_look;
      shared.newest = mine;
    }
  }
  if (taken) co_return taken;
  if (joined) {
    auto outcome = co_await joined->receive();
    // The asking watcher went away before the answer came (only at shutdown): nothing was learnt,
    // which counts as a helper that could not be asked.
    if (!outcome || !*outcome) {
      Result<std::vector<std::string>> lost = fail("the shared LIST exchange ended without an answer");
      co_return std::make_shared<const Result<std::vector<std::string>>>(std::move(lost));
    }
    co_return *outcome;
  }

  // Should this task end before the answer, those waiting are let go and nobody joins it later.
  struct Abandon {
    std::shared_ptr<ListExchange>& exchange;
    ~Abandon() {
      if (!exchange) return;
      std::lock_guard lock(shared_list().mutex);
      exchange->waiting.clear();
      if (shared_list().newest == exchange) shared_list().newest.reset();
    }
  } abandon{mine};
  auto listed = std::make_shared<const Result<std::vector<std::string>>>(co_await tethra::list_udids(tethra::local_client()));
  std::vector<store::OneShotSender<SharedOutcome>> waiting;
  {
    std::lock_guard lock(shared.mutex);
    mine->outcome = listed;
    mine->answered = Clock::now();
    waiting.swap(mine->waiting);
  }
  mine.reset();
  for (auto& w : waiting) w.send(listed);
  co_return listed;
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
  // Only lists asked for after the watcher started may answer its first look.
  std::uint64_t last_look = next_stamp();
  // How long a list answered for another watcher may be taken: a short share of the period.
  const auto reuse_for = s.watch_period / 10;
  for (;;) {
    auto look = co_await look_at_list(last_look, reuse_for);
    const auto& listed = *look;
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
    // A whole period from this look, not from the answer of a list taken from another watcher:
    // timed from the answer, the watchers that shared a list would fall into step, and after a
    // helper restart every phone would then go offline in the same instant and be set up again in
    // one storm, the last of them long after the others.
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
