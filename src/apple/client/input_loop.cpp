/*
 * Works through one phone's events in order and finishes each, its delay and agent requests
 * included, before it receives the next. input_loop gives code 0 to on_control, which parses the
 * report and hands it to on_key, a text request or the gesture handlers, and code 1 to on_stream.
 * The choices are made by plan_key and plan_stream, which send nothing; the coroutines carry them
 * out. A handler that returns Step::close makes the loop set the record's closed flag and end.
 * Task carries what the handlers share, including gesture state that must last from one touch
 * report to the next.
 */
#include "apple/client/input_loop.hpp"

#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "apple/api.hpp"
#include "apple/client/gesture.hpp"
#include "apple/settings_cell.hpp"
#include "model/link_text.hpp"
#include "store/device_record.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::apple::client {

namespace asio = boost::asio;

namespace {

// Android key codes and meta states that the page sends.
constexpr std::uint32_t kKeyHome = 3;
constexpr std::uint32_t kKeyAppSwitch = 187;
constexpr std::uint32_t kKeyTab = 61;
constexpr std::uint32_t kKeySpace = 62;
constexpr std::uint32_t kKeyDelete = 67;
constexpr std::uint32_t kKeyA = 29;
constexpr std::uint32_t kKeyC = 31;

// Both tests compare the whole meta value, not single bits, so a combination that is not listed
// counts as neither Ctrl nor Shift.
bool is_ctrl(std::uint32_t meta) { return meta == 0x1000 || meta == 0x201000; }
bool is_shift(std::uint32_t meta) { return meta == 1 || meta == 0x200001 || meta == 0x600001; }
constexpr std::uint32_t kCapsAndNumLock = 0x300000;
constexpr std::uint32_t kAlt = 2;

// Indexed by the event's size_scale: 0 gives 192 and 23 gives 1240. Reordering or inserting
// entries changes what an index sent by the page means.
constexpr std::array<std::uint32_t, 24> kStreamSizes{192, 216, 240, 264, 288, 312, 336, 360,
                                                      384, 408, 432, 480, 520, 560, 600, 640,
                                                      680, 760, 840, 920, 1000, 1080, 1160, 1240};
constexpr std::array<std::uint8_t, 4> kQualities{10, 30, 50, 70};

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kUpperLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";
// Must stay in step with kDigits, since key_text uses one offset for both: offset 2 gives 2 and @.
constexpr std::string_view kShiftedDigits = ")!@#$%^&*(";

struct Punctuation {
  std::uint32_t code;
  std::string_view plain;
  std::string_view shifted;
};
constexpr std::array<Punctuation, 16> kPunctuation{{
    {55, ",", "<"},  {56, ".", ">"},  {68, "`", "~"},   {69, "-", "_"},  {70, "=", "+"},  {71, "[", "{"},
    {72, "]", "}"},  {73, "\\", "|"}, {74, ";", ":"},   {75, "'", "\""}, {76, "/", "?"},  {154, "/", "/"},
    {155, "*", "*"}, {156, "-", "-"}, {157, "+", "+"}, {158, ".", "."},
}};

std::string upper(std::string_view text) {
  std::string out(text);
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

InputSettings input_settings() { return settings_cell_of<InputSettings>().get(); }
void set_input_settings(InputSettings s) { settings_cell_of<InputSettings>().set(std::move(s)); }

// Each range's offset is the position in its strings: code 31 gives 31 - 29 = 2, so c and C; code
// 9 gives 9 - 7 = 2, so 2 and @. The returned views point into static text and stay valid after
// the call.
std::optional<KeyText> key_text(std::uint32_t code) {
  if (code >= 29 && code <= 54) return KeyText{kLetters.substr(code - 29, 1), kUpperLetters.substr(code - 29, 1)};
  if (code >= 7 && code <= 16) return KeyText{kDigits.substr(code - 7, 1), kShiftedDigits.substr(code - 7, 1)};
  if (code >= 144 && code <= 153)
    return KeyText{kDigits.substr(code - 144, 1), kShiftedDigits.substr(code - 144, 1)};
  for (const auto& p : kPunctuation)
    if (p.code == code) return KeyText{p.plain, p.shifted};
  return std::nullopt;
}

// The order of the tests matters: the home, tab, space and delete keys are settled before the
// modifiers, so Ctrl with Delete still types a backspace. A report whose action is not 0 plans
// nothing.
KeyPlan plan_key(const KeyReport& report) {
  if (report.action != 0) return {};
  auto code = report.key_code;
  auto meta = report.meta_state;
  if (code == kKeyHome || code == kKeyAppSwitch) return {KeyAction::home, {}};
  if (code == kKeyTab) return {KeyAction::type, "\t"};
  if (code == kKeySpace) return {KeyAction::type, " "};
  if (code == kKeyDelete) return {KeyAction::type, "\b"};
  // Ctrl with another key ends here without a plan; otherwise the letter itself would be typed.
  if (is_ctrl(meta)) {
    if (code == kKeyA) return {KeyAction::select_all, {}};
    if (code == kKeyC) return {KeyAction::copy, {}};
    return {};
  }
  auto text = key_text(code);
  if (!text) return {};
  if (is_shift(meta)) return {KeyAction::type, std::string(text->shifted)};
  // Only letters change: a becomes A, while 1 stays 1.
  if (meta == kCapsAndNumLock) return {KeyAction::type, upper(text->plain)};
  // This is still a type action, so on_key sends a request with an empty text.
  if (meta == kAlt) return {KeyAction::type, {}};
  return {KeyAction::type, std::string(text->plain)};
}

std::optional<StreamPlan> plan_stream(std::uint64_t size_scale, std::uint64_t bit_rate, std::uint8_t screen_model,
                                      std::int32_t fps_model) {
  // Both indices are checked before either table is read; a size_scale of 24 or a bit_rate of 4 is
  // already refused.
  if (size_scale >= kStreamSizes.size() || bit_rate >= kQualities.size()) return std::nullopt;
  // A screen_model of 1 gives 20 whatever fps_model says; otherwise an fps_model of 0 gives 10 and
  // 15 stays 15.
  std::int32_t fps = screen_model == 1 ? 20 : (fps_model == 0 ? 10 : fps_model);
  return StreamPlan{kStreamSizes[size_scale], static_cast<std::uint8_t>(fps & 0xFF), kQualities[bit_rate]};
}

namespace {

enum class Step { next, close };

struct Task {
  std::shared_ptr<store::DeviceRecord> record;
  client_center::FrameSender frames;
  std::string serial;
  std::string name;
  std::uint16_t port = 0;
  std::string session_id;
  InputSettings settings;
  GestureState gestures;

  AgentTarget agent() const { return AgentTarget{serial, port, session_id}; }
  // The caller read width and height before the event's delay; the frame size and orientation are
  // loaded here, after it.
  ScreenGeometry screen(std::uint32_t width, std::uint32_t height) const {
    return ScreenGeometry{width, height, record->frame_width.load(std::memory_order_relaxed),
                          record->frame_height.load(std::memory_order_relaxed),
                          record->landscape.load(std::memory_order_relaxed)};
  }
};

// Only a failed home press closes the phone. The results of the other requests are discarded, so a
// lost key leaves the task running.
asio::awaitable<Step> on_key(Task& t, const KeyReport& report) {
  auto plan = plan_key(report);
  switch (plan.action) {
    case KeyAction::none:
      break;
    case KeyAction::home: {
      auto pressed = co_await api::press_button(t.port, t.session_id, "home");
      if (!pressed) {
        VLOG_ERROR(kClientLogTarget, "设备：{}，向手机发送HOME事件异常：{}", t.serial, pressed.error());
        co_return Step::close;
      }
      break;
    }
    case KeyAction::select_all:
      (void)co_await api::post_json_str(model::local_url(t.port) + "/session/" + t.session_id + "/wda/selectAll",
                                        std::string());
      break;
    case KeyAction::copy:
      (void)co_await api::wda_copy(t.port, t.session_id);
      break;
    case KeyAction::type:
      (void)co_await api::action_keys(t.port, plan.text);
      break;
  }
  co_return Step::next;
}

// An event that arrives while text_busy is set is consumed, not kept for later. A report that
// cannot be parsed is skipped in the same way and the loop goes on.
asio::awaitable<Step> on_control(Task& t, const model::KeyEvent& event, std::uint32_t width, std::uint32_t height) {
  // While a paste types on the phone, the page's keys and touches would mix into the text.
  if (t.record->text_busy.load(std::memory_order_relaxed)) co_return Step::next;
  // The pointers taken below point into message, which lives in the coroutine frame and so
  // outlasts the co_awaits that use them.
  auto message = parse_control_message(event.event);
  if (!message) co_return Step::next;
  if (auto* key = std::get_if<KeyReport>(&*message)) co_return co_await on_key(t, *key);
  if (auto* text = std::get_if<TextReport>(&*message)) {
    std::vector<std::string> value{text->text};
    model::SendKeys keys{std::move(value), 40};
    (void)co_await api::send_keys(t.port, std::move(keys));
    co_return Step::next;
  }
  if (auto* touch = std::get_if<TouchReport>(&*message)) {
    auto outcome = co_await handle_touch(t.gestures, *touch, t.screen(width, height), t.agent());
    co_return outcome == GestureOutcome::close ? Step::close : Step::next;
  }
  if (auto* scroll = std::get_if<ScrollReport>(&*message)) {
    auto outcome = co_await handle_scroll(t.gestures, *scroll, t.screen(width, height), t.agent());
    co_return outcome == GestureOutcome::close ? Step::close : Step::next;
  }
  co_return Step::next;
}

// The settings request comes first because the announcement carries the frame size it returns. An
// index outside the tables changes nothing and keeps the phone open.
asio::awaitable<Step> on_stream(Task& t, const model::KeyEvent& event) {
  auto plan = plan_stream(event.size_scale, event.bit_rate, event.screen_model, event.fps_model);
  if (!plan) co_return Step::next;
  auto frame = co_await api::update_mjpeg_settings(t.record, plan->size, plan->framerate, plan->quality);
  if (!frame) {
    VLOG_ERROR(kClientLogTarget, "设备：{}，发送调整分辨率异常:{}", t.serial, frame.error());
    co_return Step::close;
  }
  co_await t.settings.sleep(t.settings.announce_pause);
  auto announcement = client_center::Payload::stream(
      t.record->serial, t.name, client_center::stream_address(t.record->mjpeg_port.load(std::memory_order_relaxed)),
      frame->first, frame->second, t.record->device_model);
  // An empty sender is tested before the send and counts as a failed one, which closes the phone.
  bool sent = t.frames && co_await client_center::send_frame(t.frames, std::move(announcement));
  if (!sent) {
    VLOG_ERROR(kClientLogTarget, "设备：{}，发送视频帧异常:{}", t.serial, "channel closed");
    co_return Step::close;
  }
  co_return Step::next;
}

}  // namespace

asio::awaitable<void> input_loop(std::shared_ptr<store::DeviceRecord> record,
                                 std::shared_ptr<store::AsyncMutex<store::InputReceiver>> receiver,
                                 client_center::FrameSender frame_sender, std::string serial, std::string name) {
  auto settings = input_settings();
  // record is copied rather than moved, since the loop below goes on reading it.
  Task t{record, std::move(frame_sender), std::move(serial), std::move(name), 0, {}, settings,
         GestureState(settings.now, settings.sleep)};
  {
    // The inner scope gives the session lock back before the loop starts; kept longer, it would
    // block other users of the session id for the task's whole life.
    auto sid = co_await record->session_id.lock();
    t.session_id = *sid;
  }
  t.port = record->wda_port.load(std::memory_order_relaxed);
  auto events = co_await receiver->lock();  // held for the life of the task
  for (;;) {
    auto next = co_await events->receive();
    // A channel that has ended finishes the task without setting closed, unlike a failed request.
    if (!next) co_return;
    model::SharedKeyEvent event = std::move(*next);
    auto width = record->width.load(std::memory_order_relaxed);
    auto height = record->height.load(std::memory_order_relaxed);
    // The wait happens inside the loop, so it also holds back the events queued behind this one
    // and their order is kept.
    if (event->delay > 0) co_await t.settings.sleep(event_delay(event->delay));
    Step step = Step::next;
    // An event with a code other than 0 or 1 is consumed without effect, as step stays next.
    if (event->code == 0)
      step = co_await on_control(t, *event, width, height);
    else if (event->code == 1)
      step = co_await on_stream(t, *event);
    if (step == Step::close) {
      record->closed.exchange(true);
      co_return;
    }
  }
}

}  // namespace vantrel_iphone_lib::apple::client
