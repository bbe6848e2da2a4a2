/*
 * Turns the page's touch and wheel reports into taps, swipes and drags on the phone. GestureState
 * converts each report to screen points and collects a gesture as growing JSON text from down to
 * up, so reports must reach it in the order they happened. It only returns a plan; handle_touch
 * and handle_scroll carry that out through the agent's API and answer `close` when a request
 * fails.
 */
#include "apple/client/gesture.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apple/api.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::apple::client {

namespace asio = boost::asio;

namespace {

// The pieces of the W3C actions text, literally.
constexpr std::string_view kHead =
    R"( {"actions": [{"type": "pointer","id": "finger1","parameters": {"pointerType": "touch"}, "actions": [)";
constexpr std::string_view kDown = R"({"type": "pointerDown", "button": 0},)";
// Left without its closing brace: duration_piece adds the duration and closes it once the next
// recorded move or the up shows how long the pause lasted.
constexpr std::string_view kPause = R"({"type": "pause")";
constexpr std::string_view kUp = R"({"type": "pointerUp", "button": 0})";
constexpr std::string_view kTail = "]}]}";

std::string first_move(Point p) {
  return fmt::format(R"({{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": {}, "y": {}}},)", p.x,
                     p.y);
}
std::string duration_piece(std::uint64_t ms) { return fmt::format(R"(, "duration": {}}},)", ms); }
// Left open like kPause, so a move's duration is the time until the next recorded step or the up.
std::string relative_move(std::int32_t dx, std::int32_t dy) {
  return fmt::format(R"({{"type": "pointerMove", "origin": "pointer", "x": {}, "y": {})", dx, dy);
}

// Widened to signed 64 bits because an unsigned difference would wrap when b is larger.
std::int64_t distance(std::uint32_t a, std::uint32_t b) {
  return std::abs(static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b));
}

constexpr std::uint32_t kMoveThreshold = 79;    // points: a smaller step is not recorded
constexpr std::uint64_t kMoveQuietMs = 599;     // unless this much time has passed
constexpr std::uint32_t kTapSlop = 9;           // points between down and up for a tap
constexpr std::uint64_t kMinDurationMs = 15;
constexpr std::uint32_t kDragPoints = 25;
constexpr std::chrono::milliseconds kBadActionsPause{100};

}  // namespace

// The stream frame cancels out, leaving pos * points / report_frame: 96 in a picture 192 high on a
// screen of 844 points gives 422. A zero stream frame makes the factor NaN and the result 0; a
// zero report frame gives infinity, hence the maximum, or 0 for position 0.
std::uint32_t to_points(std::uint32_t pos, std::uint16_t report_frame, std::uint32_t stream_frame,
                        std::uint32_t points) {
  double f16 = static_cast<double>(static_cast<std::uint16_t>(stream_frame));
  double k = (f16 / static_cast<double>(report_frame)) * (static_cast<double>(points) / f16);
  double v = std::round(static_cast<double>(pos) * k);
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// last_time_ calls the member now_, so now_ must be declared before it in the class: members are
// initialized in declaration order.
GestureState::GestureState(SteadyNow now, Sleeper pause)
    : now_(std::move(now)), pause_(std::move(pause)), last_time_(now_()) {}

// Time since the down or the last recorded move, not since the last report; a clock that steps
// back counts as 0.
std::uint64_t GestureState::elapsed_ms() const {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - last_time_).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

GesturePlan GestureState::touch(const TouchReport& report, const ScreenGeometry& screen) {
  Point p{to_points(report.x, report.frame_width, screen.frame_width, screen.width_pt),
          to_points(report.y, report.frame_height, screen.frame_height, screen.height_pt)};
  switch (report.action) {
    case 0: {  // down
      down_ = last_ = p;
      actions_.assign(kHead);
      actions_ += first_move(p);
      actions_ += kDown;
      actions_ += kPause;
      last_time_ = now_();
      return std::monostate{};
    }
    case 2: {  // move
      auto ms = elapsed_ms();
      // The unsigned difference wraps and the cast brings back the sign: from 100 to 40 gives -60.
      auto dx = static_cast<std::int32_t>(p.x - last_.x);
      auto dy = static_cast<std::int32_t>(p.y - last_.y);
      if (std::abs(std::int64_t{dx}) > kMoveThreshold || std::abs(std::int64_t{dy}) > kMoveThreshold ||
          ms > kMoveQuietMs) {
        actions_ += duration_piece(std::max(ms, kMinDurationMs));
        actions_ += relative_move(dx, dy);
        // Moves only when a step is recorded, so small steps add up: two of 40 points in one
        // direction are recorded together as 80, above the threshold of 79.
        last_ = p;
        last_time_ = now_();
      }
      return std::monostate{};
    }
    case 1: {  // up
      auto ms = elapsed_ms();
      // Compares the up with the down alone, so a finger that wandered off and came back within 9
      // points still taps. A time of 120 ms becomes "0.12".
      if (distance(down_.x, p.x) <= kTapSlop && distance(down_.y, p.y) <= kTapSlop)
        return TapRequest{p, fmt::format("{:.2f}", static_cast<float>(ms) / 1000.0f)};
      actions_ += duration_piece(std::max(ms, kMinDurationMs));
      actions_ += kUp;
      actions_ += kTail;
      return SwipeRequest{actions_};
    }
    default:
      return std::monostate{};
  }
}

// One drag for every four reports, in the direction of the fourth; the first three only count. On
// a screen of 390 x 844 points the centre is (195, 422), and a wheel turned away drags from y 397
// to 422.
GesturePlan GestureState::scroll(const ScrollReport& report, const ScreenGeometry& screen) {
  ++scroll_count_;
  if (scroll_count_ % 4 != 0) return std::monostate{};
  scroll_count_ = 0;
  std::uint32_t cx = screen.width_pt / 2;
  std::uint32_t cy = screen.height_pt / 2;
  if (report.vertical == kScrollAway) return DragRequest{{cx, cy - kDragPoints}, {cx, cy}};
  if (report.vertical == kScrollTowards) return DragRequest{{cx, cy}, {cx, cy - kDragPoints}};
  return std::monostate{};
}

// `state` is a reference and must outlive the awaitable; the other arguments are copies kept in
// the coroutine's frame.
asio::awaitable<GestureOutcome> handle_touch(GestureState& state, TouchReport report, ScreenGeometry screen,
                                             AgentTarget agent) {
  auto plan = state.touch(report, screen);
  auto base = model::local_url(agent.port);
  if (auto* tap = std::get_if<TapRequest>(&plan)) {
    auto url = screen.landscape ? base + "/session/" + agent.session_id + "/wda/touchAndHold1"
                                : base + "/wda/touchAndHold";
    // Written straight as text, without a JSON document: a tap is the page's most frequent
    // event. The hold is a number with two decimals, which needs no escaping.
    auto body = fmt::format(R"({{"x":{},"y":{},"duration":"{}"}})", tap->at.x, tap->at.y, tap->hold);
    bool traced = log::logger(api::kLogTarget).should_log(spdlog::level::debug);
    // The body is moved into the request, so the log line below needs a copy, made only when debug
    // logging is on.
    auto body_text = traced ? body : std::string();
    auto started = std::chrono::steady_clock::now();
    auto sent = co_await api::post_json_text(url, std::move(body));
    if (!sent) {
      VLOG_ERROR(kClientLogTarget, "设备：{}，iphone向手机发送鼠标按下事件异常：{}", agent.serial, sent.error());
      co_return GestureOutcome::close;
    }
    VLOG_DEBUG(api::kLogTarget, "========================================wda_touch_hold 当前的url: {}, 参数:{}, 耗时:{}",
               url, body_text, duration_debug(std::chrono::steady_clock::now() - started));
    co_return GestureOutcome::done;
  }
  if (auto* swipe = std::get_if<SwipeRequest>(&plan)) {
    api::Json actions;
    // Carries the message out of the handler, because C++ does not allow co_await inside a catch
    // block and the pause below needs one.
    std::optional<std::string> bad;
    try {
      actions = api::Json::parse(swipe->actions);
    } catch (const nlohmann::json::exception& e) {
      bad = e.what();
    }
    if (bad) {
      // An up without a down leaves a text that is not JSON: survived, nothing sent.
      VLOG_ERROR(kClientLogTarget, "设备:{}, 鼠标动作序列化错误: {}", agent.serial, *bad);
      co_await state.pause()(kBadActionsPause);
      co_return GestureOutcome::done;
    }
    auto sent = co_await api::post_json(base + "/session/" + agent.session_id + "/actions", std::move(actions));
    if (!sent) {
      VLOG_ERROR(kClientLogTarget, "设备：{}，iphone向手机发送鼠标抬起事件异常：{}", agent.serial, sent.error());
      co_return GestureOutcome::close;
    }
  }
  co_return GestureOutcome::done;
}

asio::awaitable<GestureOutcome> handle_scroll(GestureState& state, ScrollReport report, ScreenGeometry screen,
                                              AgentTarget agent) {
  auto plan = state.scroll(report, screen);
  auto* drag = std::get_if<DragRequest>(&plan);
  // No drag is due for this report, so nothing is sent and the outcome is still `done`.
  if (!drag) co_return GestureOutcome::done;
  api::Json body;
  body["fromX"] = drag->from.x;
  body["fromY"] = drag->from.y;
  body["toX"] = drag->to.x;
  body["toY"] = drag->to.y;
  body["pressDuration"] = 0.0;
  body["velocity"] = 500;
  body["holdDuration"] = 0;
  auto sent = co_await api::drag_with_velocity(agent.port, agent.session_id, std::move(body));
  if (!sent) {
    VLOG_ERROR(kClientLogTarget, "设备：{}，iphone向手机发送鼠标抬起事件异常：{}", agent.serial, sent.error());
    co_return GestureOutcome::close;
  }
  co_return GestureOutcome::done;
}

}  // namespace vantrel_iphone_lib::apple::client
