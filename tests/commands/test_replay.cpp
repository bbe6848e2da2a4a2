// Action-list replay: the coordinate rewrite of touch and scroll reports, and whole replays
// through the dispatcher into a stored phone's input channel, read here as its input task would.
#include <algorithm>

#include <gtest/gtest.h>

#include "apple/command/common.hpp"
#include "apple/command/replay.hpp"
#include "command_fixture.hpp"
#include "shell/app_handle.hpp"
#include "store/action.hpp"
#include "store/emits.hpp"
#include "support/log_capture.hpp"

using namespace command_test;
namespace command = vantrel_iphone_lib::apple::command;
namespace store = vantrel_iphone_lib::store;
namespace model = vantrel_iphone_lib::model;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

namespace {

void put(Bytes& b, std::size_t at, std::uint32_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}
std::uint32_t get(const Bytes& b, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | b[at + i];
  return v;
}

// A touch report as the page sends it, with every byte the rewrite copies set to a pattern.
Bytes touch(std::uint32_t x, std::uint32_t y, std::uint16_t w, std::uint16_t h, std::size_t length = 32) {
  Bytes b(length);
  for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<std::uint8_t>(0xA0 + i);
  b[0] = 2;
  b[1] = 0;
  put(b, 10, x, 4);
  put(b, 14, y, 4);
  put(b, 18, w, 2);
  put(b, 20, h, 2);
  return b;
}

Bytes scroll(std::uint32_t x, std::uint32_t y, std::uint16_t w, std::uint16_t h, std::size_t length = 21) {
  Bytes b(length);
  for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<std::uint8_t>(0xB0 + i);
  b[0] = 3;
  put(b, 1, x, 4);
  put(b, 5, y, 4);
  put(b, 9, w, 2);
  put(b, 11, h, 2);
  return b;
}

}  // namespace

TEST(ReplayRewrite, TouchReportsScaleEachSideToTheFrame) {
  const struct {
    std::uint32_t x, y;
    std::uint16_t w, h;
    std::uint32_t frame_w, frame_h;
    std::uint32_t x2, y2;
  } cases[] = {
      {200, 400, 400, 800, 288, 624, 144, 312},
      {400, 200, 800, 400, 288, 624, 144, 312},  // touches never exchange the sides
      {0, 0, 400, 800, 288, 624, 0, 0},
      {1, 1, 0, 0, 288, 624, 4294967295u, 4294967295u},  // recorded side 0: infinite
      {0, 5, 0, 800, 288, 624, 0, 3},                    // 0 / 0: not a number
      {200, 400, 400, 800, 0, 0, 0, 0},                  // no stream frame yet
      {200, 400, 400, 800, 0x10000 + 288, 0x20000 + 624, 144, 312},  // frame sides taken as 16 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " in " << c.w << "x" << c.h);
    Bytes in = touch(c.x, c.y, c.w, c.h);
    Bytes out = command::rewrite_for_frame(in, c.frame_w, c.frame_h);
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(get(out, 10, 4), c.x2);
    EXPECT_EQ(get(out, 14, 4), c.y2);
    EXPECT_EQ(get(out, 18, 2), c.frame_w & 0xFFFF);
    EXPECT_EQ(get(out, 20, 2), c.frame_h & 0xFFFF);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), Bytes(in.begin(), in.begin() + 10));
    EXPECT_EQ(Bytes(out.begin() + 22, out.end()), Bytes(in.begin() + 22, in.end()));
  }
  // Bytes past the 32nd are not kept.
  EXPECT_EQ(command::rewrite_for_frame(touch(200, 400, 400, 800, 40), 288, 624).size(), 32u);
}

TEST(ReplayRewrite, ScrollReportsExchangeTheSidesForALandscapeRecording) {
  const struct {
    std::uint32_t x, y;
    std::uint16_t w, h;
    std::uint32_t x2, y2;
  } cases[] = {
      {400, 200, 800, 400, 312, 144},  // landscape: x against the frame height, y against its width
      {200, 400, 400, 800, 144, 312},  // portrait
      {300, 300, 600, 600, 312, 144},  // square counts as landscape
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    Bytes in = scroll(c.x, c.y, c.w, c.h, 24);
    Bytes out = command::rewrite_for_frame(in, 288, 624);
    ASSERT_EQ(out.size(), 21u);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(get(out, 1, 4), c.x2);
    EXPECT_EQ(get(out, 5, 4), c.y2);
    EXPECT_EQ(get(out, 9, 2), 288u);  // the frame as it is, never exchanged
    EXPECT_EQ(get(out, 11, 2), 624u);
    EXPECT_EQ(Bytes(out.begin() + 13, out.end()), Bytes(in.begin() + 13, in.begin() + 21));
  }
}

TEST(ReplayRewrite, OtherAndShortReportsPassUnchanged) {
  const Bytes key = {0, 0, 0, 0, 0, 29, 0, 0, 0, 0, 0, 0, 0x10, 0};
  const Bytes lists[] = {key, touch(1, 2, 3, 4, 31), scroll(1, 2, 3, 4, 20), {}, {4, 1}, {1, 0, 0, 0, 1, 'a'}};
  for (const auto& list : lists) EXPECT_EQ(command::rewrite_for_frame(list, 288, 624), list);
  EXPECT_EQ(command::scale_coordinate(200, 400, 288), 144u);
  // In 32-bit floating point, quotient first: 624 × (37 ÷ 52) = 443.99997, truncated.
  EXPECT_EQ(command::scale_coordinate(37, 52, 624), 443u);
}

namespace {

// Stands in for the shell: keeps every event emitted to the page.
class PageEvents : public vantrel_iphone_lib::shell::EventEmitter {
 public:
  vantrel_iphone_lib::Result<> emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(name) + " " + payload);
    return {};
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Takes events out of a phone's input channel as its input task would, noting when each came.
class InputReader {
 public:
  struct Taken {
    model::KeyEvent event;
    Clock::time_point at;
  };
  void start(asio::any_io_executor ex, std::shared_ptr<store::DeviceRecord> record) {
    vantrel_iphone_lib::runtime::spawn(ex, read(state_, std::move(record)), "test input reader");
  }
  std::vector<Taken> taken() const {
    std::lock_guard lock(state_->mutex);
    return state_->taken;
  }
  bool wait_for(std::size_t count) {
    return vantrel_test::eventually([&] { return taken().size() >= count; }, 20s);
  }
  // Everything sent to the phone before the call, once all of it has been taken: a marker sent
  // now comes out of the channel after it. None when the marker cannot be sent or does not come.
  std::optional<std::vector<Taken>> all_sent(const store::DeviceRecord& record) {
    auto marker = model::KeyEvent::into_shared(model::KeyEvent{});
    {
      std::lock_guard lock(state_->mutex);
      state_->marker = marker;
    }
    if (!record.input_sender->try_send(marker)) return std::nullopt;
    if (!vantrel_test::eventually([&] { return marker_taken(); }, 20s)) return std::nullopt;
    return taken();
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<Taken> taken;
    model::SharedKeyEvent marker;
    bool marker_taken = false;
  };
  bool marker_taken() const {
    std::lock_guard lock(state_->mutex);
    return state_->marker_taken;
  }
  static asio::awaitable<void> read(std::shared_ptr<State> state, std::shared_ptr<store::DeviceRecord> record) {
    auto receiver = co_await record->input_receiver->lock();
    while (auto event = co_await receiver->receive()) {
      std::lock_guard lock(state->mutex);
      if (*event == state->marker)
        state->marker_taken = true;
      else
        state->taken.push_back({**event, Clock::now()});
    }
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

model::KeyEvent key_event(Bytes bytes, std::uint64_t delay) {
  model::KeyEvent e;
  e.code = 0;
  e.serial = "as-recorded";
  e.size_scale = 3;
  e.screen_off = 2;
  e.delay = delay;
  e.event = std::move(bytes);
  return e;
}

json events_json(const std::vector<model::KeyEvent>& events) {
  json list = json::array();
  for (const auto& e : events) list.push_back(json::parse(model::key_event_to_json(e)));
  return list;
}

}  // namespace

class Replay : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    run(store::emits::init(page));
    record = std::make_shared<store::DeviceRecord>(pool.executor(), serial, "iPhone14,2", "Phone");
    record->frame_width = 288;
    record->frame_height = 624;
    ASSERT_TRUE(run(store::client::add(serial, record)));
    command::ReplaySettings s;
    s.pause_check = 10ms;
    command::set_replay_settings(s);
  }
  void TearDown() override {
    record->input_sender->close();
    run(store::client::remove(serial));
    command::set_replay_settings(command::ReplaySettings{});
    CommandTest::TearDown();
  }

  std::shared_ptr<Answer> play(const std::vector<model::KeyEvent>& events) {
    return start_call("action_play", {{"serial", serial}, {"keyEvents", events_json(events)}});
  }
  void act(int type) { EXPECT_EQ(call("action_act", {{"serial", serial}, {"actType", type}})->value(), "null"); }
  std::size_t stops() const {
    auto e = page->events();
    return std::count(e.begin(), e.end(), "action_stop " + quoted("{\"serial\": \"" + serial + "\"}"));
  }
  std::optional<std::uint8_t> state() { return run(store::action::get_state(serial)); }

  const std::string serial = "replayed";
  std::shared_ptr<PageEvents> page = std::make_shared<PageEvents>();
  std::shared_ptr<store::DeviceRecord> record;
  InputReader reader;
};

TEST_F(Replay, AnEmptyListEndsAtOnceWithActionStop) {
  vantrel_test::LogCapture log;
  auto answer = play({});
  ASSERT_TRUE(answer->wait());
  EXPECT_EQ(answer->value(), "null");
  EXPECT_TRUE(vantrel_test::eventually([&] { return stops() == 1; }));
  EXPECT_FALSE(state());
  auto finished = log.lines();
  auto at = [&](std::string_view text) {
    return std::find_if(finished.begin(), finished.end(), [&](auto& l) { return l.message == text; }) - finished.begin();
  };
  EXPECT_LT(at("动作播放完啦"), at("动作播放退出啦"));
  EXPECT_LT(at("动作播放退出啦"), static_cast<long>(finished.size()));
  EXPECT_TRUE(log.contains("action_play serial:replayed, key_event:[]", command::kLogTarget));
}

TEST_F(Replay, DelaysAreWaitedAndEventsArriveRescaledWithNoDelay) {
  reader.start(pool.executor(), record);
  const Bytes key = {0, 0, 0, 0, 0, 29, 9, 9, 9, 9, 0, 0, 0x10, 0};
  auto events = std::vector<model::KeyEvent>{key_event(key, 0), key_event(touch(200, 400, 400, 800), 500),
                                             key_event(scroll(400, 200, 800, 400), 0)};
  auto answer = play(events);
  ASSERT_TRUE(answer->wait());
  ASSERT_TRUE(reader.wait_for(3));
  auto taken = reader.taken();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_GE(taken[1].at - taken[0].at, 490ms);  // a lower bound only: the delay was waited

  EXPECT_EQ(taken[0].event.event, key);  // byte for byte
  EXPECT_EQ(taken[1].event.event, command::rewrite_for_frame(touch(200, 400, 400, 800), 288, 624));
  EXPECT_EQ(get(taken[1].event.event, 10, 4), 144u);
  EXPECT_EQ(get(taken[2].event.event, 1, 4), 312u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(taken[i].event.delay, 0u);
    EXPECT_EQ(taken[i].event.serial, "as-recorded");  // the phone comes from the command's serial
    EXPECT_EQ(taken[i].event.size_scale, 3u);
  }
  EXPECT_TRUE(vantrel_test::eventually([&] { return stops() == 1; }));
  EXPECT_FALSE(state());
}

TEST_F(Replay, AStopDuringADelayLetsThatEventGoAndNoMore) {
  reader.start(pool.executor(), record);
  auto answer = play({key_event({0, 0}, 0), key_event({0, 1}, 3000), key_event({0, 2}, 0)});
  ASSERT_TRUE(reader.wait_for(1));
  // Nothing outside shows the replay entering the delay; a stop that came before it would end
  // the replay ahead of the second event. The pause puts the stop well inside the 3 s delay.
  std::this_thread::sleep_for(500ms);
  act(7);  // anything but 0 and 1 stops
  ASSERT_TRUE(answer->wait());
  EXPECT_EQ(answer->value(), "null");
  // The answer comes after the last send; the event released by the stop may still be on its way.
  auto taken = reader.all_sent(*record);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 2u);
  EXPECT_EQ((*taken)[1].event.event, (Bytes{0, 1}));
  EXPECT_EQ(stops(), 0u);
  EXPECT_FALSE(state());
}

TEST_F(Replay, APauseHoldsTheEndUntilResumedOrStopped) {
  reader.start(pool.executor(), record);
  for (int resume : {0, 2}) {
    SCOPED_TRACE(resume);
    auto before = stops();
    const auto taken_before = reader.taken().size();
    auto answer = play({key_event({0, 0}, 0), key_event({0, 1}, 400)});
    ASSERT_TRUE(vantrel_test::eventually([&] { return reader.taken().size() == taken_before + 1; }));
    // Mostly during the second event's delay, which then still goes out; on a loaded machine it
    // can come before the replay looks again, and then that event is held as well.
    act(1);
    std::this_thread::sleep_for(600ms);  // past the delay: nothing ends while the pause holds
    EXPECT_FALSE(answer->answered());
    EXPECT_EQ(stops(), before);
    EXPECT_EQ(state(), store::action::kPause);
    act(resume);
    ASSERT_TRUE(answer->wait());
    EXPECT_TRUE(vantrel_test::eventually([&] { return stops() == before + (resume == 0 ? 1 : 0); }));
    EXPECT_FALSE(state());
    if (resume == 0) {  // resumed: every event went out
      auto taken = reader.all_sent(*record);
      ASSERT_TRUE(taken);
      EXPECT_EQ(taken->size(), taken_before + 2);
    }
  }
}

TEST_F(Replay, APhoneThatTakesNoEventsDoesNotHoldTheReplay) {
  vantrel_test::LogCapture log;
  // Nobody reads the channel, as when the phone's input task hangs: 500 events fill it, the rest
  // are dropped with a warning, and the user's stop is still seen.
  std::vector<model::KeyEvent> events(600, key_event({0, 0}, 0));
  events.insert(events.end(), 300, key_event({0, 1}, 50));
  auto answer = play(events);
  ASSERT_TRUE(log.wait_for("输入事件被丢弃:input channel full", 10s));
  act(2);
  ASSERT_TRUE(answer->wait());
  EXPECT_EQ(answer->value(), "null");
  EXPECT_EQ(stops(), 0u);  // ended by the stop, not by running out of events
  EXPECT_FALSE(state());

  // A phone that is not in the store loses the events; the replay still runs to its end.
  ASSERT_TRUE(run(store::client::remove(serial)));
  auto gone = play(std::vector<model::KeyEvent>(600, key_event({0, 0}, 0)));
  ASSERT_TRUE(gone->wait());
  EXPECT_TRUE(vantrel_test::eventually([&] { return stops() == 1; }));
}
