/*
 * Takes one phone from a bare serial to a running stream and input task. start_iphone launches the
 * agent over helper lines, stores a device record and hands it to set_up, which fills in ports,
 * session and screen size step by step while other tasks may already hold the same record. Because
 * the offline watcher runs alongside, set_up checks the record's offline_started flag after each
 * forward and before the input task. Errors before the record is stored are simply returned; later
 * ones pass through offline_notify first.
 */
#include "apple/client_center/start_iphone.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "apple/api.hpp"
#include "apple/client/gesture.hpp"
#include "apple/client/input_loop.hpp"
#include "apple/client/offline.hpp"
#include "apple/client_center/forward_ports.hpp"
#include "apple/client_center/watchdog.hpp"
#include "apple/settings_cell.hpp"
#include "apple/tethra.hpp"
#include "model/link_text.hpp"
#include "net/http_client.hpp"
#include "store/client.hpp"
#include "store/device_record.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace vantrel_iphone_lib::apple::client_center {

namespace asio = boost::asio;
using client::kClientLogTarget;

namespace {

struct SizeRow {
  std::string_view product_type;
  ScreenSize size;
};

// Width, height and scale. Two sizes share 414 by 896 points and differ only in scale, hence the
// x2 and x3 in their names.
constexpr ScreenSize k320x480{320, 480, 2}, k320x568{320, 568, 2}, k375x667{375, 667, 2}, k414x736{414, 736, 3},
    k375x812{375, 812, 3}, k414x896x2{414, 896, 2}, k414x896x3{414, 896, 3}, k390x844{390, 844, 3},
    k428x926{428, 926, 3}, k393x852{393, 852, 3}, k430x932{430, 932, 3}, k412x892{412, 892, 3},
    k447x972{447, 972, 3};

// Searched from the top for an exact product type, so order doesn't matter while types are unique.
// The array length must equal the number of rows: too many rows don't compile, and too few would
// leave empty rows that match an empty product type with size 0 by 0.
constexpr std::array<SizeRow, 56> kSizeTable{{
    {"iPhone3,1", k320x480},   {"iPhone3,2", k320x480},   {"iPhone3,3", k320x480},   {"iPhone4,1", k320x480},
    {"iPhone5,1", k320x568},   {"iPhone5,2", k320x568},   {"iPhone5,3", k320x568},   {"iPhone5,4", k320x568},
    {"iPhone6,1", k320x568},   {"iPhone6,2", k320x568},   {"iPhone8,4", k320x568},   {"iPhone7,2", k375x667},
    {"iPhone8,1", k375x667},   {"iPhone9,1", k375x667},   {"iPhone9,3", k375x667},   {"iPhone10,1", k375x667},
    {"iPhone10,4", k375x667},  {"iPhone12,8", k375x667},  {"iPhone14,6", k375x667},  {"iPhone7,1", k414x736},
    {"iPhone8,2", k414x736},   {"iPhone9,2", k414x736},   {"iPhone9,4", k414x736},   {"iPhone10,2", k414x736},
    {"iPhone10,5", k414x736},  {"iPhone10,3", k375x812},  {"iPhone10,6", k375x812},  {"iPhone11,2", k375x812},
    {"iPhone12,3", k375x812},  {"iPhone14,4", k375x812},  {"iPhone11,8", k414x896x2}, {"iPhone12,1", k414x896x2},
    {"iPhone11,4", k414x896x3}, {"iPhone11,6", k414x896x3}, {"iPhone12,5", k414x896x3}, {"iPhone13,1", k390x844},
    {"iPhone13,2", k390x844},  {"iPhone13,3", k390x844},  {"iPhone14,5", k390x844},  {"iPhone14,2", k390x844},
    {"iPhone14,7", k390x844},  {"iPhone15,4", k390x844},  {"iPhone16,1", k390x844},  {"iPhone16,2", k390x844},
    {"iPhone13,4", k428x926},  {"iPhone14,3", k428x926},  {"iPhone14,8", k428x926},  {"iPhone15,5", k428x926},
    {"iPhone16,3", k428x926},  {"iPhone16,4", k428x926},  {"iPhone15,2", k393x852},  {"iPhone15,3", k430x932},
    {"iPhone16,5", k412x892},  {"iPhone16,6", k412x892},  {"iPhone16,7", k447x972},  {"iPhone16,8", k447x972},
}};

// The body of the session request and of the start settings; numbers are JSON integers.
api::Json session_capabilities() {
  api::Json caps;
  caps["shouldWaitForQuiescence"] = false;
  caps["eventloopIdleDelaySec"] = 0;
  caps["shouldUseTestManagerForVisibilityDetection"] = false;
  caps["disableAutomaticScreenshots"] = true;
  api::Json body;
  body["capabilities"] = std::move(caps);
  return body;
}

// set_up posts this once the session exists and before it sends the record's own stream size, rate
// and quality through update_mjpeg_settings.
api::Json start_settings_body() {
  api::Json s;
  s["animationCoolOffTimeout"] = 0;
  s["snapshotMaxDepth"] = 0;
  s["waitForIdleTimeout"] = 0;
  s["useFirstMatch"] = true;
  s["mjpegServerFramerate"] = 2;
  s["mjpegScalingFactor"] = 100;
  s["screenshotQuality"] = 3;
  s["mjpegServerScreenshotQuality"] = 40;
  api::Json body;
  body["settings"] = std::move(s);
  return body;
}

using Clock = std::chrono::steady_clock;

// Negative once the deadline has passed, and cut towards zero: 0.6 ms left gives 0. Callers
// therefore test for zero or less.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// One session try under the agent's sending rule (at most three sends while the request has not
// left this process), bounded by what is left of the wait.
asio::awaitable<Result<std::string>> try_session(std::string url, std::string body, Clock::time_point deadline) {
  auto rule = api::settings();
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.header("Content-Type", "application/json");
  for (std::size_t sent = 1;; ++sent) {
    auto left = left_until(deadline);
    if (left <= std::chrono::milliseconds::zero()) co_return fail("session wait over");
    auto options = api::client_options();
    // Both limits are worked out again for every send, so a late one can't overrun the wait: with
    // 200 ms left, neither the connect nor the whole request gets more than 200 ms.
    options.connect_timeout = std::min(rule.connect_timeout, left);
    options.total_timeout = std::min(rule.request_timeout, left);
    auto res = co_await net::http_send_ref(request, options);
    if (!res) {
      // A failure while preparing the request is not repeated, and neither is one where the
      // request may have left: the agent might already be acting on it.
      bool unsent = res.error().stage != net::HttpStage::prepare && res.error().request_unsent();
      // The number of pauses sets the number of sends. With two pauses, the first failure waits
      // for entry 0, the second for entry 1, and the third finds 3 > 2 and gives up.
      if (unsent && sent <= rule.retry_pauses.size()) {
        co_await rule.sleep(rule.retry_pauses[sent - 1]);
        continue;
      }
      co_return fail(res.error().message);
    }
    if (!res->ok()) co_return failf("HTTP POST 请求失败，状态码：{}", net::status_text(res->status));
    auto session = api::parse_recv_session(res->body);
    if (!session) co_return std::unexpected(session.error());
    co_return std::move(session->sessionId);
  }
}

// S5: the agent was only just launched and may take a while to answer; tried again, with a
// growing pause, until the wait is over.
asio::awaitable<Result<std::string>> open_session(std::uint16_t agent_port, const StartSettings& s) {
  // One deadline covers all tries and the pauses between them, so slow answers leave room for
  // fewer tries.
  auto deadline = Clock::now() + s.session_timeout;
  auto url = model::local_url(agent_port) + "/session";
  auto body = session_capabilities().dump();
  auto pause = s.session_first_pause;
  for (;;) {
    // Every kind of failure leads to another try, an error status or an unreadable reply included.
    // The reason is dropped, and the caller sees just "timeout" in the end.
    auto session = co_await try_session(url, body, deadline);
    if (session) co_return session;
    auto left = left_until(deadline);
    if (left <= std::chrono::milliseconds::zero()) co_return fail("timeout");
    co_await s.sleep(std::min(pause, left));
    // The pause may have used up the rest of the wait; a further try would then have no time to
    // connect.
    if (left_until(deadline) <= std::chrono::milliseconds::zero()) co_return fail("timeout");
    // With the default settings the pauses run 50, 100, 200, 400 and then 500 ms each, since 800
    // is cut to the maximum.
    pause = std::min(pause * 2, s.session_max_pause);
  }
}

// S2 and S4: a reserved local port, forwarded to the device port.
asio::awaitable<Result<std::uint16_t>> forward(const std::string& serial, std::uint16_t device_port) {
  // The port stays reserved when the forward fails. Releasing it is left to the caller's clean-up,
  // which works by serial and so doesn't need the number.
  auto port = reserve_forward_port(serial);
  if (!port) co_return std::unexpected(port.error());
  auto helper = tethra::local_client();
  helper.udid = serial;
  auto added = co_await tethra::forward_add(std::move(helper), *port, device_port);
  if (!added) co_return std::unexpected(added.error());
  co_return *port;
}

// The watcher may take the phone offline while a forward is being made; its clean-up then came
// before this forward, which would outlive the phone. Undoes what this start made and says so.
asio::awaitable<bool> undone_when_offline(const store::DeviceRecord& record) {
  // False means that the start may go on and nothing was touched. True means that it must stop,
  // whether or not anything had to be undone here.
  if (!record.offline_started.load()) co_return false;
  // A newer start stored a record of its own: the phone's forwards are that start's now.
  auto stored = co_await store::client::query(record.serial);
  // Deleting by serial would hit the newer start's forwards too, so this start leaves them alone.
  // With no stored record, or with this very one, the clean-up below goes ahead.
  if (stored && stored.get() != &record) co_return true;
  auto helper = tethra::local_client();
  helper.udid = record.serial;
  (void)co_await tethra::send_udid_line(std::move(helper), tethra::words::forward_delete_udid);
  api::forget_connections(record.wda_port.load(std::memory_order_relaxed));
  // Released after the delete line has been answered, so that a port is not offered again while
  // the helper is still working on its removal.
  release_forward_ports(record.serial);
  co_return true;
}

constexpr const char* kWentOffline = "phone went offline during start-up";

// S1 to S12, once the record is stored.
asio::awaitable<Result<void>> set_up(std::shared_ptr<store::DeviceRecord> record, FrameSender frames) {
  // Refers into the record, which this coroutine's own shared pointer keeps alive across every
  // suspension.
  const std::string& serial = record->serial;
  auto s = start_settings();
  auto executor = runtime::program().executor();

  // The page hears of the phone before the slow steps begin. A closed channel ends the start here,
  // before any port is reserved.
  if (!co_await send_frame(frames, Payload::preparing(serial, record->device_model)))
    co_return fail("frame channel closed");

  // Checked whether or not the forward was made: a failed one still holds its reserved port.
  auto agent_port = co_await forward(serial, 8100);
  if (co_await undone_when_offline(*record)) co_return fail(kWentOffline);
  if (!agent_port) co_return std::unexpected(agent_port.error());
  // Stored before the next offline check, because undone_when_offline reads the port from the
  // record to drop its connections.
  record->wda_port.store(*agent_port, std::memory_order_relaxed);
  VLOG_INFO(kClientLogTarget, "设备:{} proxy_wda_server prot: {}", serial, *agent_port);

  // From here on the phone can go offline in the middle of any later step. The watcher is a task
  // of its own and holds the record too, so it does not depend on this coroutine still running.
  runtime::spawn(executor, client::listener_offline_notify(record, frames), "offline watcher", kClientLogTarget);

  auto stream_port = co_await forward(serial, 9100);
  if (co_await undone_when_offline(*record)) co_return fail(kWentOffline);
  if (!stream_port) co_return std::unexpected(stream_port.error());
  record->mjpeg_port.store(*stream_port, std::memory_order_relaxed);
  VLOG_INFO(kClientLogTarget, "设备:{} proxy_mjpeg_server prot: {}", serial, *stream_port);

  auto session = co_await open_session(*agent_port, s);
  if (!session) {
    VLOG_ERROR(kClientLogTarget, "设备：{}， 获取wda session 15秒超时", serial);
    co_return fail("获取wda session15秒超时");
  }
  VLOG_INFO(kClientLogTarget, "设备:{} 获取wda session:{}", serial, *session);
  {
    // The block gives the lock back at once; the settings step below takes the same lock again and
    // would otherwise wait for itself.
    auto sid = co_await record->session_id.lock();
    *sid = *session;
  }

  // An unlisted model fails the whole start, even though its agent already answers. Supporting a
  // new phone therefore needs a row in kSizeTable.
  auto screen = screen_size_of(record->product_type);
  if (!screen) {
    Error unknown{"未知手机"};
    VLOG_ERROR(kClientLogTarget, "设备：{}， 获取手机逻辑分辨异常：{}", serial, unknown);
    co_return std::unexpected(unknown);
  }
  // The phone's logical size. The size announced to the page is a different pair, the one
  // update_mjpeg_settings returns.
  record->width.store(screen->width, std::memory_order_relaxed);
  record->height.store(screen->height, std::memory_order_relaxed);
  record->scale.store(screen->scale, std::memory_order_relaxed);

  VLOG_DEBUG(kClientLogTarget, "设置初始化参数");
  {
    // Held until the agent has answered, so the session in the address cannot be replaced while
    // the request is under way. Others who need the session id wait that long.
    auto sid = co_await record->session_id.lock();
    auto applied = co_await api::post_json(model::local_url(*agent_port) + "/session/" + *sid + "/appium/settings",
                                           start_settings_body());
    if (!applied) {
      VLOG_ERROR(kClientLogTarget, "设备：{}， 向手机发送设置控制参数异常：{}", serial, applied.error());
      co_return std::unexpected(applied.error());
    }
  }

  auto address = stream_address(*stream_port);
  auto frame = co_await api::update_mjpeg_settings(record, record->stream_size, record->stream_fps,
                                                   static_cast<std::uint8_t>(record->stream_quality));
  if (!frame) {
    VLOG_ERROR(kClientLogTarget, "设备：{}，发送调整分辨率异常:{}", serial, frame.error());
    record->closed.exchange(true);
    co_return std::unexpected(frame.error());
  }

  // Sent with loading 0, this follows the preparing message, which had loading 1, and gives the
  // page the stream address and frame size. It has to wait for the frame size, so it comes after
  // the stream settings.
  auto announcement = Payload::stream(serial, record->name, address, frame->first, frame->second, record->device_model);
  // Unlike the first message, a failed send here is only logged: the input task is still started
  // and the start counts as done.
  if (!co_await send_frame(frames, std::move(announcement)))
    VLOG_ERROR(kClientLogTarget, "发送视频帧异常:{}", "channel closed");

  {
    // The flag is tested and the task stored under one lock, so whoever takes this lock finds
    // either no task yet or the finished entry, never a state in between.
    auto slot = co_await record->input_task.lock();
    // A phone that its watcher has begun to take offline gets no input task: nothing would stop it.
    if (!record->offline_started.load()) {
      *slot = runtime::spawn(executor,
                             client::input_loop(record, record->input_receiver, frames, serial, record->name),
                             "input task", kClientLogTarget);
    }
  }
  co_return Result<void>{};
}

}  // namespace

StartSettings start_settings() { return settings_cell_of<StartSettings>().get(); }
// Affects later starts; one that has reached set_up keeps the copy it took at the beginning.
void set_start_settings(StartSettings s) { settings_cell_of<StartSettings>().set(std::move(s)); }

// The match is exact and case-sensitive, with no fallback to a similar model: "iPhone13,1" is
// found, "iPhone13" is not.
std::optional<ScreenSize> screen_size_of(std::string_view product_type) {
  for (const auto& row : kSizeTable)
    if (row.product_type == product_type) return row.size;
  return std::nullopt;
}

asio::awaitable<Result<void>> start_iphone(std::string serial, FrameSender frame_sender) {
  if (co_await store::client::wait_reply(serial)) co_return Result<void>{};

  auto helper = tethra::local_client();
  helper.udid = serial;
  // Done before the launch. A failure is logged and ends the start before the agent is launched or
  // a record exists.
  auto mounted = co_await tethra::send_udid_line(helper, tethra::words::image_import_exist);
  if (!mounted) {
    VLOG_ERROR(kLogTarget, "设备:{}mount_image导入开发镜像失败:{}", serial, mounted.error());
    co_return Result<void>{};
  }
  VLOG_INFO(kLogTarget, "client_center image import: {}", serial);

  // Supplies the product type, by which set_up later finds the screen size, and the name shown to
  // the page.
  auto entry = co_await tethra::device_info(helper);
  if (!entry) co_return std::unexpected(entry.error());
  auto version_class = co_await service::ios_version_class(helper.clone());
  if (!version_class) co_return std::unexpected(version_class.error());
  std::vector<std::string> runner{std::string(tethra::kAgentRunner)};
  Result<std::string> launched;
  // Classes 2 and 1 launch the named runner, class 2 through the tunnel. Any other class uses a
  // launch line that takes no runner name.
  if (*version_class == 2)
    launched = co_await tethra::send_udid_line(helper, tethra::words::app_launch_exist_tunnel, runner);
  else if (*version_class == 1)
    launched = co_await tethra::send_udid_line(helper, tethra::words::app_launch_exist, runner);
  else
    launched = co_await tethra::send_udid_line(helper, tethra::words::wda_launch);
  if (!launched) co_return std::unexpected(launched.error());
  VLOG_INFO(kLogTarget, "client_center start wda: {}", serial);

  auto record = std::make_shared<store::DeviceRecord>(runtime::program().executor(), serial, entry->product_type,
                                                      entry->name);
  // Nothing is reserved or forwarded yet, so a refused record needs no clean-up. The agent
  // launched above is left running.
  if (!co_await store::client::add(serial, record)) co_return failf("存入设备:{}错误", serial);

  // The sender is copied here because the failure path below still needs it to report the phone.
  auto done = co_await set_up(record, frame_sender);
  if (!done) {
    VLOG_ERROR(kLogTarget, "client_center start serial: {}, err: {}", serial, done.error());
    // Awaited, so the clean-up call has returned before the caller sees the error. It also runs
    // when set_up stopped because the phone had already gone offline.
    co_await client::offline_notify("start_iphone运行start错误: " + serial, record, std::move(frame_sender));
    co_return std::unexpected(done.error());
  }
  co_return Result<void>{};
}

}  // namespace vantrel_iphone_lib::apple::client_center
