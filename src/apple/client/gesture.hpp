#pragma once
// Touch and scroll gestures: the page's touch reports (in the pixels of the picture it shows)
// become one agent request per gesture, sent at touch up: a short touch is a tap-and-hold, a
// longer one a W3C pointer-actions request that replays its path; every fourth wheel step is a
// short drag. Nothing is sent on down and move.
//
//   client::GestureState gestures;                       // one per input task
//   client::ScreenGeometry screen{w, h, fw, fh, landscape};
//   client::AgentTarget agent{serial, port, session_id};
//   if (co_await client::handle_touch(gestures, touch, screen, agent) == client::GestureOutcome::close)
//     { record->closed.exchange(true); co_return; }
//
// The clock and the pause after a bad actions text are injectable (GestureState's members).

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "apple/client/control_message.hpp"
#include "apple/timing.hpp"

namespace vantrel_iphone_lib::apple::client {

inline constexpr const char* kClientLogTarget = "vantrel_iphone_lib::apple::client";

// The sizes a touch is converted with, read from the device record for each report.
struct ScreenGeometry {
  std::uint32_t width_pt = 0;   // W
  std::uint32_t height_pt = 0;  // H
  std::uint32_t frame_width = 0;   // Fw: the stream frame, as the stream settings answered it
  std::uint32_t frame_height = 0;  // Fh
  bool landscape = false;
};

// The phone's agent as the input task copied it at its start.
struct AgentTarget {
  std::string serial;
  std::uint16_t port = 0;
  std::string session_id;
};

struct Point {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const Point&) const = default;
};

// A position in picture pixels → phone points: S(round(pos × (F ÷ f) × (P ÷ F))) with F the stream
// frame size taken as 16 bits, f the report's frame size and P the screen size in points; S
// saturates to 32 bits (negative and NaN give 0).
std::uint32_t to_points(std::uint32_t pos, std::uint16_t report_frame, std::uint32_t stream_frame,
                        std::uint32_t points);

// What a report asks of the agent.
struct TapRequest {
  Point at;
  std::string hold;  // seconds with two decimals, sent as a JSON string
};
struct SwipeRequest {
  std::string actions;  // the W3C actions text, to be parsed before sending
};
struct DragRequest {
  Point from;
  Point to;
};
using GesturePlan = std::variant<std::monostate, TapRequest, SwipeRequest, DragRequest>;

class GestureState {
 public:
  GestureState(SteadyNow now = real_now, Sleeper pause = real_sleep);

  // The pure steps: update the state for a report and say what to send.
  GesturePlan touch(const TouchReport& report, const ScreenGeometry& screen);
  GesturePlan scroll(const ScrollReport& report, const ScreenGeometry& screen);

  const std::string& actions() const { return actions_; }
  Point down_point() const { return down_; }
  Point last_point() const { return last_; }
  std::uint32_t scroll_count() const { return scroll_count_; }
  const Sleeper& pause() const { return pause_; }

 private:
  std::uint64_t elapsed_ms() const;

  SteadyNow now_;
  Sleeper pause_;
  Point down_;
  Point last_;
  std::chrono::steady_clock::time_point last_time_;
  std::string actions_;
  std::uint32_t scroll_count_ = 0;
};

enum class GestureOutcome {
  done,   // go on with the next event
  close,  // a request failed: the input task sets the phone's `closed` and ends
};

// Carries out a touch or scroll report: the step above, then its request. Failures are logged
// as the input task's texts say; a bad actions text is logged, paused on (100 ms) and survived.
boost::asio::awaitable<GestureOutcome> handle_touch(GestureState& state, TouchReport report,
                                                    ScreenGeometry screen, AgentTarget agent);
boost::asio::awaitable<GestureOutcome> handle_scroll(GestureState& state, ScrollReport report,
                                                     ScreenGeometry screen, AgentTarget agent);

}  // namespace vantrel_iphone_lib::apple::client
