#include "apple/client_center/watchdog.hpp"

#include <atomic>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "apple/client/offline.hpp"
#include "apple/detail/tcp_connect.hpp"
#include "apple/settings_cell.hpp"
#include "apple/tethra.hpp"
#include "platform/process.hpp"
#include "platform/socket_owner.hpp"
#include "store/client.hpp"
#include "store/job.hpp"
#include "utils/log.hpp"
#include "utils/run_on.hpp"

namespace vantrel_iphone_lib::apple::client_center {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kProbeReplyLimit = 64 * 1024;

enum class Probe {
  answered,     // the status line was written and the reply read to its end
  refused,      // nothing listens
  unreachable,  // the connection could not be made otherwise (timed out, no address)
  silent,       // connected, but the line or the reply did not go through in time
  foreign,      // a process of another user listens on the port
};

// Connect (bounded), write "STAT\n" (bounded), read to the end (each read bounded). The reply is
// not looked at.
asio::awaitable<Probe> probe(std::string host, std::uint16_t port, WatchdogSettings s) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  auto connected = co_await detail::connect_within(socket, host, port, s.connect_timeout);
  if (!connected.ok())
    co_return connected.error == asio::error::connection_refused ? Probe::refused : Probe::unreachable;
  // A process of another user on the helper's port is not the helper: it gets no line, and the
  // helper cannot be started while it holds the port.
  // Said once while it lasts, not every cycle.
  static std::atomic<bool> foreign_reported{false};
  if (auto ours = platform::peer_is_own_user(socket.native_handle()); !ours) {
    if (!foreign_reported.exchange(true)) VLOG_ERROR(kLogTarget, "tethra_watchdog: {}", ours.error());
    co_return Probe::foreign;
  }
  foreign_reported = false;
  asio::steady_timer timer(ex);
  timer.expires_after(s.io_timeout);
  static const std::string kStat = "STAT\n";
  auto written = co_await (asio::async_write(socket, asio::buffer(kStat), kTuple) || timer.async_wait(kTuple));
  if (written.index() == 1 || std::get<0>(std::get<0>(written))) co_return Probe::silent;
  std::array<char, 4096> buffer;
  std::size_t total = 0;
  for (;;) {
    timer.expires_after(s.io_timeout);
    auto read = co_await (socket.async_read_some(asio::buffer(buffer), kTuple) || timer.async_wait(kTuple));
    if (read.index() == 1) co_return Probe::silent;
    auto [ec, n] = std::get<0>(read);
    total += n;
    if (ec == asio::error::eof) co_return Probe::answered;
    if (ec || total > kProbeReplyLimit) co_return Probe::silent;
  }
}

// The probe on a strand of its own: its socket and timers stay on one strand.
asio::awaitable<Probe> probe_on_strand(std::string host, std::uint16_t port, WatchdogSettings s) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await runtime::run_on(strand, probe(std::move(host), port, std::move(s)));
}

asio::awaitable<void> restart(WatchdogSettings s, std::uint16_t port) {
  VLOG_INFO("vantrel_iphone_lib", "============================================reset tethra.exe");
  // Whatever the store answers (unknown job, lost answer), the process check decides.
  (void)co_await store::job::stop(s.job_name);
  // Only a helper of this program's user counts: a stranger's process of that name is not one.
  auto running = platform::is_process_running(s.image_name, platform::Owner::this_user);
  if (!running) {
    VLOG_ERROR(kLogTarget, "tethra_watchdog 无法执行命令: {}", running.error());
    co_return;
  }
  if (*running) co_return;  // the old helper is still there; the next cycle looks again
  store::job::JobSpec spec{s.job_name, s.exe, {"start", "--port=" + std::to_string(port)}};
  spec.args.insert(spec.args.end(), s.extra_args.begin(), s.extra_args.end());
  auto started = co_await store::job::start(std::move(spec));
  if (!started || !*started) co_return;
  // A helper that has just been started needs a moment before it listens; the tunnel line sent
  // into a refused port would be lost until the next restart.
  (void)co_await wait_until_helper_listens(s.startup_wait);
  auto tunnel = co_await tethra::send_command(tethra::local_client(), std::string(tethra::words::tunnel_start) + "\n");
  if (!tunnel) VLOG_ERROR(kLogTarget, "error tunnel start: {}", tunnel.error());
  // The phones' port forwards lived in the helper that died, and the new one lists the same
  // phones again, so their watchers would keep them, dead streams and all. Each is closed: its
  // watcher takes it offline and the reconciliation sets it up again on the new helper.
  for (auto& serial : co_await store::client::lookup()) co_await mark_device_closed(std::move(serial));
}

}  // namespace

WatchdogSettings watchdog_settings() { return settings_cell_of<WatchdogSettings>().get(); }
void set_watchdog_settings(WatchdogSettings s) { settings_cell_of<WatchdogSettings>().set(std::move(s)); }

asio::awaitable<void> watchdog_cycle(WatchdogSettings s) {
  auto helper = tethra::settings();
  auto result = co_await probe_on_strand(helper.host, helper.port, s);
  // Only a refused connection means that nothing listens; every other failure is left alone.
  if (result == Probe::refused) co_await restart(std::move(s), helper.port);
}

asio::awaitable<bool> wait_until_helper_listens(std::chrono::milliseconds limit) {
  auto helper = tethra::settings();
  auto s = watchdog_settings();
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    s.connect_timeout = std::clamp(left, std::chrono::milliseconds(1), s.connect_timeout);
    auto result = co_await probe_on_strand(helper.host, helper.port, s);
    // A helper that took the connection listens, whether or not it answered in time.
    if (result == Probe::answered || result == Probe::silent) co_return true;
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await real_sleep(std::chrono::milliseconds(50));
  }
}

asio::awaitable<void> tethra_watchdog() {
  for (;;) {
    auto s = watchdog_settings();
    std::optional<std::string> failure;
    try {
      co_await watchdog_cycle(s);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;  // the task is being cancelled
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) VLOG_ERROR(kLogTarget, "tethra_watchdog 本轮检查失败: {}", *failure);
    co_await s.sleep(s.pause);
  }
}

}  // namespace vantrel_iphone_lib::apple::client_center
