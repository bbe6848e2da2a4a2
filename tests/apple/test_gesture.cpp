// Touch and scroll gestures with an injected clock: what each report sends, and the exact
// W3C actions text of a swipe.
#include <chrono>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apple/client/gesture.hpp"
#include "device_link_fixture.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "utils/runtime.hpp"

namespace client = vantrel_iphone_lib::apple::client;
using namespace std::chrono_literals;

namespace {

// A clock that only moves when the test says so, and a pause that only records.
struct Fixture {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> pauses;
  // Both callbacks capture this, so a Fixture must stay where it was built: a copy's state would
  // still read the clock and fill the pauses of the first one.
  client::GestureState state{[this] { return now; },
                             [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
                               pauses.push_back(d);
                               co_return;
                             }};
  // Picture, stream frame and screen all 1000 wide: positions convert one to one.
  client::ScreenGeometry screen{1000, 1000, 1000, 1000, false};

  // The report's frame is 1000 by 1000 like the screen, so x and y come back unchanged in the
  // plans and can be compared directly.
  client::GesturePlan touch(std::uint8_t action, std::uint32_t x, std::uint32_t y) {
    return state.touch(client::TouchReport{action, x, y, 1000, 1000}, screen);
  }
  void wait(std::chrono::milliseconds d) { now += d; }
};

constexpr std::uint8_t kDown = 0, kUp = 1, kMove = 2;

// The blank before the first brace is part of the expected text, since the swipe test compares the
// whole string.
const std::string kHead =
    R"( {"actions": [{"type": "pointer","id": "finger1","parameters": {"pointerType": "touch"}, "actions": [)";

}  // namespace

TEST(Gesture, ShortTouchIsATapAtTheUpPosition) {
  Fixture f;
  f.touch(kDown, 100, 200);
  f.wait(120ms);
  // The finger moved 5 and 9 points, both under 10, so this is a tap. It lands where the finger
  // was lifted, and the 120 ms since the down become "0.12", a hold in seconds.
  auto plan = f.touch(kUp, 105, 209);
  auto* tap = std::get_if<client::TapRequest>(&plan);
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->at, (client::Point{105, 209}));
  EXPECT_EQ(tap->hold, "0.12");
  // Ten points away on either axis is no tap any more.
  f.touch(kDown, 100, 200);
  EXPECT_TRUE(std::holds_alternative<client::SwipeRequest>(f.touch(kUp, 100, 210)));
}

TEST(Gesture, SwipeReplaysThePathWithExactText) {
  Fixture f;
  f.touch(kDown, 100, 200);
  f.wait(50ms);
  f.touch(kMove, 100, 300);
  f.wait(30ms);
  // Each duration is filled in by the report that follows. The move at 50 ms closes the opening
  // pause with 50, and this up at 80 ms closes the move with 30.
  auto plan = f.touch(kUp, 100, 310);
  auto* swipe = std::get_if<client::SwipeRequest>(&plan);
  ASSERT_TRUE(swipe);
  EXPECT_EQ(swipe->actions,
            kHead + R"({"type": "pointerMove", "duration": 0, "origin": "viewport", "x": 100, "y": 200},)"
                    R"({"type": "pointerDown", "button": 0},)"
                    R"({"type": "pause", "duration": 50},)"
                    R"({"type": "pointerMove", "origin": "pointer", "x": 0, "y": 100, "duration": 30},)"
                    R"({"type": "pointerUp", "button": 0}]}]})");
  auto parsed = nlohmann::json::parse(swipe->actions);
  // The five steps are the jump to the start, the down, the pause, one move and the up.
  EXPECT_EQ(parsed["actions"][0]["actions"].size(), 5u);  // the last 10 points are not replayed
}

// A move is recorded once it is 80 points away on one axis or 600 ms have passed; either is
// enough. The 79, 79 case shows that the axes are judged separately, because the straight distance
// there is about 112.
TEST(Gesture, MoveThresholdsOnBothSides) {
  struct Case {
    std::uint32_t dx, dy;
    std::chrono::milliseconds after;
    bool recorded;
  };
  const Case cases[] = {
      {79, 0, 599ms, false}, {0, 79, 599ms, false}, {80, 0, 0ms, true},
      {0, 80, 0ms, true},    {0, 0, 600ms, true},   {79, 79, 599ms, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.touch(kDown, 500, 500);
    // The text is copied before the move, so any growth shows that the move was recorded. The last
    // point must change with it: a skipped move leaves it at 500, 500, and later distances still
    // count from there.
    auto before = f.state.actions();
    f.wait(c.after);
    f.touch(kMove, 500 + c.dx, 500 + c.dy);
    EXPECT_EQ(f.state.actions() != before, c.recorded) << c.dx << "," << c.dy << " after " << c.after.count();
    client::Point expected = c.recorded ? client::Point{500 + c.dx, 500 + c.dy} : client::Point{500, 500};
    EXPECT_EQ(f.state.last_point(), expected);
  }
  // Backwards moves are written with a minus, and short durations as 15.
  Fixture f;
  f.touch(kDown, 500, 500);
  f.wait(5ms);
  f.touch(kMove, 400, 500);
  // The text ends without a duration because the newest move stays open until the next report. The
  // 15 belongs to the pause before it, which really lasted 5 ms. Positions are unsigned, yet 400 -
  // 500 has to come out as -100.
  EXPECT_TRUE(f.state.actions().ends_with(R"(, "duration": 15},{"type": "pointerMove", "origin": "pointer", "x": -100, "y": 0)"));
}

TEST(Gesture, UpWithoutDownLogsPausesAndSendsNothing) {
  vantrel_test::LogCapture log;
  vantrel_iphone_lib::runtime::ThreadPoolContext pool;
  pool.start(1);
  Fixture f;
  // Port 1: were a request sent, it would fail and close the phone.
  client::AgentTarget agent{"s1", 1, "sid"};
  // A stray up is not a reason to drop the phone: the outcome is done, after one log line and a
  // single 100 ms pause, which the fixture records without waiting.
  auto outcome = vantrel_test::run_blocking(
      pool.executor(), client::handle_touch(f.state, client::TouchReport{kUp, 500, 500, 1000, 1000}, f.screen, agent));
  EXPECT_EQ(outcome, client::GestureOutcome::done);
  EXPECT_EQ(f.pauses, std::vector<std::chrono::milliseconds>{100ms});
  EXPECT_EQ(log.count("设备:s1, 鼠标动作序列化错误: "), 1u);
}

TEST(Gesture, EveryFourthWheelStepDrags) {
  Fixture f;
  f.screen.width_pt = 390;
  f.screen.height_pt = 845;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(std::holds_alternative<std::monostate>(f.state.scroll({client::kScrollAway}, f.screen)));
  auto away = f.state.scroll({client::kScrollAway}, f.screen);
  auto* drag = std::get_if<client::DragRequest>(&away);
  ASSERT_TRUE(drag);
  // The drag runs down the middle, 390 / 2 = 195. Its ends are half the height, 845 / 2 cut to
  // 422, and 397, which is 25 points higher. Scrolling away moves the finger down, scrolling
  // towards moves it up.
  EXPECT_EQ(drag->from, (client::Point{195, 397}));
  EXPECT_EQ(drag->to, (client::Point{195, 422}));
  // Three more quiet steps are needed here because the drag above set the count back to zero.
  for (int i = 0; i < 3; ++i) f.state.scroll({client::kScrollTowards}, f.screen);
  auto towards = f.state.scroll({client::kScrollTowards}, f.screen);
  ASSERT_TRUE(std::holds_alternative<client::DragRequest>(towards));
  EXPECT_EQ(std::get<client::DragRequest>(towards).from, (client::Point{195, 422}));
  EXPECT_EQ(std::get<client::DragRequest>(towards).to, (client::Point{195, 397}));
  // A fourth step with another value drags nothing but starts the count again.
  for (int i = 0; i < 3; ++i) f.state.scroll({client::kScrollAway}, f.screen);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(f.state.scroll({0x0001}, f.screen)));
  EXPECT_EQ(f.state.scroll_count(), 0u);
}

TEST(Gesture, ConvertsPicturePixelsToPoints) {
  struct Case {
    std::uint32_t pos;
    std::uint16_t report_frame;
    std::uint32_t stream_frame, points, expected;
  };
  // In the first row 100 * 390 / 200 gives 195, and the stream width of 88 cancels out. It matters
  // only when it is zero, which makes the result 0. That is also why 65536 gives 0: its low 16
  // bits are all zero. With no picture width, 50 / 0 saturates while 0 / 0 gives 0.
  const Case cases[] = {
      {100, 200, 88, 390, 195},     // picture at half the points
      {1, 3, 88, 2, 1},             // 0.666… rounds to 1
      {1, 4, 64, 2, 1},             // exactly 0.5 rounds away from zero
      {50, 0, 88, 390, 4294967295}, // no picture width: saturates
      {0, 0, 88, 390, 0},
      {50, 200, 0, 390, 0},         // stream size still unknown
      {100, 200, 65536, 390, 0},    // the stream size is taken as 16 bits
  };
  for (const auto& c : cases)
    EXPECT_EQ(client::to_points(c.pos, c.report_frame, c.stream_frame, c.points), c.expected)
        << c.pos << " in " << c.report_frame;
}

// ---------------------------------------------------------------- against a simulated phone


namespace {

class GestureAgent : public device_link_test::DeviceLinkTest {
 protected:
  // Runs the whole path, from report to plan to request, against the simulated phone's agent. The
  // result tells whether the phone may stay connected.
  client::GestureOutcome touch(Fixture& f, const Phone& p, std::uint8_t action, std::uint32_t x, std::uint32_t y) {
    return run(client::handle_touch(f.state, client::TouchReport{action, x, y, 1000, 1000}, f.screen,
                                    client::AgentTarget{p.udid, p.agent, p.sid}));
  }
};

TEST_F(GestureAgent, TapSwipeAndDragReachTheAgent) {
  auto p = bring_up();
  Fixture f;
  touch(f, p, kDown, 100, 200);
  f.wait(120ms);
  EXPECT_EQ(touch(f, p, kUp, 105, 209), client::GestureOutcome::done);
  // Landscape changes the route of a tap: the same kind of touch now goes to a session route
  // instead of the plain one.
  f.screen.landscape = true;
  touch(f, p, kDown, 300, 300);
  EXPECT_EQ(touch(f, p, kUp, 300, 300), client::GestureOutcome::done);
  f.screen.landscape = false;
  touch(f, p, kDown, 100, 200);
  f.wait(50ms);
  touch(f, p, kMove, 100, 300);
  f.wait(30ms);
  EXPECT_EQ(touch(f, p, kUp, 100, 310), client::GestureOutcome::done);
  // All four steps report done, although only the last one sends a drag.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(run(client::handle_scroll(f.state, {client::kScrollAway}, f.screen, {p.udid, p.agent, p.sid})),
              client::GestureOutcome::done);

  // Eleven reports lead to four requests: downs, moves and the first three wheel steps send
  // nothing.
  auto sent = sim->agent_requests(p.udid);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].route, "/wda/touchAndHold");
  EXPECT_EQ(sent[0].body, R"({"x":105,"y":209,"duration":"0.12"})");
  EXPECT_EQ(sent[1].route, "/session/{sid}/wda/touchAndHold1");
  EXPECT_EQ(sent[2].route, "/session/{sid}/actions");
  EXPECT_EQ(sent[3].route, "/session/{sid}/wda/pressAndDragWithVelocity1");
  // The simulator's own reading of the requests is checked too, so a body it understood
  // differently would show up even if the route was right.
  auto gestures = sim->phone(p.udid)->gestures;
  ASSERT_EQ(gestures.size(), 4u);
  EXPECT_EQ(gestures[0].kind, "tap");
  EXPECT_EQ(gestures[1].kind, "tap_landscape");
  EXPECT_EQ(gestures[2].kind, "swipe");
  EXPECT_EQ(gestures[2].points.back(), (std::pair<double, double>{100, 300}));  // the up is not replayed
  EXPECT_EQ(gestures[3].kind, "drag");
}

TEST_F(GestureAgent, FailedRequestsCloseThePhone) {
  vantrel_test::LogCapture log;
  auto p = bring_up();
  phone_sim::AgentFault fault;
  fault.status = 500;
  // Set after bring_up, so the failures hit only the gestures below.
  sim->set_agent_fault(p.udid, "*", fault);
  Fixture f;
  touch(f, p, kDown, 100, 200);
  // The down itself sends nothing, so the failure surfaces at the up. A failed tap is logged with
  // the press text and a failed swipe with the release text, which tells the two apart.
  EXPECT_EQ(touch(f, p, kUp, 100, 200), client::GestureOutcome::close);
  EXPECT_TRUE(log.contains("设备：" + p.udid + "，iphone向手机发送鼠标按下事件异常：HTTP POST 请求失败，状态码：500"));
  // A close does not spoil the gesture state: a new down starts afresh on the same fixture.
  touch(f, p, kDown, 100, 200);
  EXPECT_EQ(touch(f, p, kUp, 500, 500), client::GestureOutcome::close);
  EXPECT_TRUE(log.contains("设备：" + p.udid + "，iphone向手机发送鼠标抬起事件异常："));
  // These three send no request, so the fault cannot show until the fourth step.
  for (int i = 0; i < 3; ++i) run(client::handle_scroll(f.state, {client::kScrollTowards}, f.screen, {p.udid, p.agent, p.sid}));
  EXPECT_EQ(run(client::handle_scroll(f.state, {client::kScrollTowards}, f.screen, {p.udid, p.agent, p.sid})),
            client::GestureOutcome::close);
}

}  // namespace
