// The input task against a simulated phone: which agent request each key report becomes, text
// reports, taps, stream-parameter changes with their announcement, delays, the paste guard, and
// the failures that close the phone.
#include <mutex>

#include "apple/client/input_handoff.hpp"
#include "apple/client/input_loop.hpp"
#include "device_link_fixture.hpp"
#include "support/log_capture.hpp"

using namespace device_link_test;
namespace client = vantrel_iphone_lib::apple::client;
namespace cc = vantrel_iphone_lib::apple::client_center;
namespace model = vantrel_iphone_lib::model;
namespace runtime = vantrel_iphone_lib::runtime;
using nlohmann::json;

namespace {

// Builds the 14-byte key report: the action in byte 1, the code in bytes 2 to 5 and the meta state
// in bytes 10 to 13, both big-endian. Byte 0 stays 0, which sets it apart from text reports (1)
// and touch reports (2).
std::vector<std::uint8_t> key_report(std::uint8_t action, std::uint32_t code, std::uint32_t meta) {
  std::vector<std::uint8_t> b(14, 0);
  b[1] = action;
  // Most significant byte first: code 187 is 0x000000BB, so only b[5] becomes 0xBB, and meta
  // 0x1000 puts 0x10 into b[12].
  for (int i = 0; i < 4; ++i) {
    b[2 + i] = static_cast<std::uint8_t>(code >> (24 - 8 * i));
    b[10 + i] = static_cast<std::uint8_t>(meta >> (24 - 8 * i));
  }
  return b;
}

// The length field is passed separately from the text, so that a test can claim more bytes than
// follow, as the "ab" case with 3 does.
std::vector<std::uint8_t> text_report(const std::string& text, std::uint32_t claimed) {
  std::vector<std::uint8_t> b{1, static_cast<std::uint8_t>(claimed >> 24), static_cast<std::uint8_t>(claimed >> 16),
                              static_cast<std::uint8_t>(claimed >> 8), static_cast<std::uint8_t>(claimed)};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}
// The honest form: the length counts bytes, not characters, so "é" in UTF-8 is sent with length 2.
std::vector<std::uint8_t> text_report(const std::string& text) {
  return text_report(text, static_cast<std::uint32_t>(text.size()));
}

// Builds a 32-byte touch report with x in bytes 10 to 13, y in bytes 14 to 17 and then the
// picture's width and height as 16-bit values, all big-endian.
std::vector<std::uint8_t> touch_report(std::uint8_t action, std::uint32_t x, std::uint32_t y) {
  std::vector<std::uint8_t> b(32, 0);
  b[0] = 2;
  b[1] = action;
  for (int i = 0; i < 4; ++i) {
    b[10 + i] = static_cast<std::uint8_t>(x >> (24 - 8 * i));
    b[14 + i] = static_cast<std::uint8_t>(y >> (24 - 8 * i));
  }
  // 390 is 1 * 256 + 134 and 844 is 3 * 256 + 76. These must match the frame size that `start`
  // puts on the record, or the expected tap position no longer equals the reported one.
  b[18] = 390 >> 8, b[19] = 390 & 0xFF;  // the picture is the phone's size in points
  b[20] = 844 >> 8, b[21] = 844 & 0xFF;
  return b;
}

// Wraps a raw report as an event of code 0, the kind whose bytes the input task interprets. The
// serial is left out here because `send` fills it in.
model::KeyEvent control(std::vector<std::uint8_t> bytes, std::uint64_t delay = 0) {
  model::KeyEvent e;
  e.code = 0;
  e.delay = delay;
  e.event = std::move(bytes);
  return e;
}

// An event of code 1 carries its parameters in fields instead of bytes. The first two are table
// indexes: size 0 with bit rate 1 ends up as height 192 and quality 30.
model::KeyEvent stream_change(std::uint64_t size_scale, std::uint64_t bit_rate, std::uint8_t screen_model,
                              std::int32_t fps) {
  model::KeyEvent e;
  e.code = 1;
  e.size_scale = size_scale;
  e.bit_rate = bit_rate;
  e.screen_model = screen_model;
  e.fps_model = fps;
  return e;
}

class InputLoop : public DeviceLinkTest {
 protected:
  // The base set-up comes first because the frame channel needs its pool. The replaced sleep only
  // notes the requested pause and returns at once, so even a pause of a year costs the test no
  // time.
  void SetUp() override {
    DeviceLinkTest::SetUp();
    client::InputSettings s;
    s.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      // The input task runs on the pool while the test reads the list from its own thread, so both
      // sides take the mutex.
      std::lock_guard lock(mutex);
      waits.push_back(d);
      co_return;
    };
    client::set_input_settings(s);
    frames = cc::make_frame_channel(pool.executor());
  }
  // The handle is empty in a test that never called `start`, hence the check. The default settings
  // go back in because the installed sleep points at this fixture, which is about to be destroyed.
  void TearDown() override {
    if (task) task.cancel();
    client::set_input_settings({});
    DeviceLinkTest::TearDown();
  }

  // Brings up a simulated phone and runs the input task on its record. A second call replaces
  // `task`, so a test with two phones must be finished with the first task before it starts the
  // next.
  Phone start(const std::string& udid) {
    phone_sim::PhoneSpec spec;
    spec.udid = udid;
    auto p = bring_up(spec);
    p.record->frame_width = 390;  // touches convert one to one
    p.record->frame_height = 844;
    task = runtime::spawn(pool.executor(),
                          client::input_loop(p.record, p.record->input_receiver, frames.sender, udid, "Phone"),
                          "input task");
    return p;
  }

  // Takes the event by value, so a caller can send the same one repeatedly. A failed assertion
  // here ends only this helper, not the calling test.
  void send(const Phone& p, model::KeyEvent e) {
    e.serial = p.udid;
    ASSERT_TRUE(client::offer_input(*p.record, model::KeyEvent::into_shared(std::move(e))));
  }

  // Sends a text report that marks a place in the phone's request log, and waits for it.
  void mark(const Phone& p, const std::string& label) {
    // Events are handled in the order they were sent, so once the label has been typed everything
    // sent before it has been dealt with. That is what lets a test claim that an event caused no
    // request. Each label should be new, since an old one may already end the typed text.
    send(p, control(text_report(label)));
    ASSERT_TRUE(vantrel_test::eventually([&] { return sim->phone(p.udid)->typed.ends_with(label); }))
        << "the input task stopped before " << label;
  }

  // The requests made since the last clear, as "route body" texts, the markers left out.
  std::vector<std::string> requests(const Phone& p) {
    // A marker is recognised by its route, its frequency and "#mark" in the body, so labels must
    // contain that text. The "é" case has the same route and frequency but stays in the result.
    std::vector<std::string> out;
    for (const auto& r : sim->agent_requests(p.udid)) {
      if (r.route == "/wda/actionKeys" && r.body.find("\"frequency\":40") != std::string::npos &&
          r.body.find("#mark") != std::string::npos)
        continue;
      out.push_back(r.route + " " + r.body);
    }
    return out;
  }

  std::vector<std::chrono::milliseconds> recorded_waits() {
    std::lock_guard lock(mutex);
    return waits;
  }

  cc::FrameChannel frames;
  runtime::TaskHandle task;
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> waits;
};

}  // namespace

// Calls the planning function directly, without a phone. Typing an empty text and doing nothing
// are different plans: key 29 with meta 2 is still a `type` action, while keys 66 and 999 give
// `none`, as does every row with action 1.
TEST(InputPlans, KeyCodeByMetaState) {
  using client::KeyAction;
  struct Case {
    std::uint8_t action;
    std::uint32_t code, meta;
    client::KeyPlan plan;
  };
  const Case cases[] = {
      {0, 3, 0, {KeyAction::home, ""}},          {0, 187, 0x1000, {KeyAction::home, ""}},
      {0, 61, 0x1000, {KeyAction::type, "\t"}},  {0, 62, 1, {KeyAction::type, " "}},
      {0, 67, 2, {KeyAction::type, "\b"}},       {0, 29, 0x1000, {KeyAction::select_all, ""}},
      {0, 29, 0x201000, {KeyAction::select_all, ""}}, {0, 31, 0x1000, {KeyAction::copy, ""}},
      {0, 50, 0x1000, {KeyAction::none, ""}},    {0, 29, 0x41, {KeyAction::type, "a"}},
      {0, 29, 0x300000, {KeyAction::type, "A"}}, {0, 29, 2, {KeyAction::type, ""}},
      {0, 29, 0x200001, {KeyAction::type, "A"}}, {0, 8, 0x600001, {KeyAction::type, "!"}},
      {0, 144, 1, {KeyAction::type, ")"}},       {0, 153, 0, {KeyAction::type, "9"}},
      {0, 73, 0, {KeyAction::type, "\\"}},       {0, 75, 1, {KeyAction::type, "\""}},
      {0, 155, 1, {KeyAction::type, "*"}},       {0, 76, 0x300000, {KeyAction::type, "/"}},
      {0, 66, 0, {KeyAction::none, ""}},         {0, 999, 2, {KeyAction::none, ""}},
      {1, 29, 0, {KeyAction::none, ""}},         {1, 3, 0, {KeyAction::none, ""}},
  };
  // The action is cast to int because a std::uint8_t would be printed as a character, and 0 or 1
  // would be unreadable in the message.
  for (const auto& c : cases)
    EXPECT_EQ(client::plan_key({c.action, c.code, c.meta}), c.plan) << "key " << c.code << " meta " << c.meta
                                                                     << " action " << int(c.action);
}

// A plan holds size, frame rate and quality in that order. The extra parentheses around each
// `Plan{...}` keep the macro from splitting it at its commas.
TEST(InputPlans, StreamParameters) {
  using Plan = client::StreamPlan;
  EXPECT_EQ(client::plan_stream(0, 1, 0, 0), (Plan{192, 10, 30}));
  EXPECT_EQ(client::plan_stream(23, 3, 1, 30), (Plan{1240, 20, 70}));
  EXPECT_EQ(client::plan_stream(11, 0, 2, 300), (Plan{480, 44, 10}));
  // The first index past each table: size 23 and bit rate 3 are accepted above, 24 and 4 yield no
  // plan at all rather than the nearest valid one.
  EXPECT_EQ(client::plan_stream(24, 0, 0, 0), std::nullopt);
  EXPECT_EQ(client::plan_stream(0, 4, 0, 0), std::nullopt);
}

TEST_F(InputLoop, KeysAndTextBecomeAgentRequests) {
  auto p = start("IN-KEYS");
  const auto sid = "/session/" + p.sid;
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> expected;
  };
  // An empty list means the report is dropped without a request. The byte 0xFF is no valid UTF-8
  // and reaches the agent as the replacement character, whereas a report with a wrong length is
  // dropped whole.
  const Case cases[] = {
      {key_report(0, 29, 0), {R"(/wda/actionKeys {"value":["a"]})"}},
      {key_report(1, 29, 0), {}},
      {key_report(0, 29, 0x1000), {"/session/{sid}/wda/selectAll \"\""}},
      {key_report(0, 31, 0x1000), {"/session/{sid}/wda/copy \"\""}},
      {key_report(0, 50, 0x1000), {}},
      {key_report(0, 29, 2), {R"(/wda/actionKeys {"value":[""]})"}},
      {key_report(0, 61, 1), {R"(/wda/actionKeys {"value":["\t"]})"}},
      {key_report(0, 187, 0), {R"(/session/{sid}/wda/pressButton {"name":"home"})"}},
      {key_report(0, 66, 0), {}},
      {text_report("é"), {R"(/wda/actionKeys {"value":["é"],"frequency":40})"}},
      {text_report("\xff", 1), {R"(/wda/actionKeys {"value":["�"],"frequency":40})"}},
      {text_report("ab", 3), {}},                     // the length runs past the end
      {std::vector<std::uint8_t>(13, 0), {}},         // a key report one byte short
      {{4, 0}, {}},                                   // the page's back report
  };
  int n = 0;
  for (const auto& c : cases) {
    // Clearing first limits the log to this case. The marker that follows also shows that a
    // malformed report did not end the task.
    sim->clear_records();
    send(p, control(c.bytes));
    mark(p, "#mark" + std::to_string(n));
    EXPECT_EQ(requests(p), c.expected) << "case " << n;
    ++n;
  }

  // A tap: down and up close together, converted one to one.
  sim->clear_records();
  // The finger moves by 3 and 5 points between down and up, still a tap. The request carries the
  // position of the up report, 103 and 205, not that of the down report.
  send(p, control(touch_report(0, 100, 200)));
  send(p, control(touch_report(1, 103, 205)));
  mark(p, "#mark-tap");
  // Read straight from the simulator, so the marker's request is in this list too. That is why
  // only a minimum size is asserted and the tap is looked for at the front.
  auto taps = sim->agent_requests(p.udid);
  ASSERT_GE(taps.size(), 1u);
  EXPECT_EQ(taps[0].route, "/wda/touchAndHold");
  auto body = json::parse(taps[0].body);
  EXPECT_EQ(body["x"], 103);
  EXPECT_EQ(body["y"], 205);
  // Only the type is checked, since the value is not fixed by anything the test sends.
  EXPECT_TRUE(body["duration"].is_string());
}

TEST_F(InputLoop, DelaysPasteGuardAndStreamChanges) {
  auto p = start("IN-STREAM");
  // A delay is waited even for a code that does nothing.
  model::KeyEvent nothing;
  nothing.code = 7;
  nothing.delay = 250;
  send(p, nothing);
  mark(p, "#mark-delay");
  // Exactly one entry: the marker is sent with delay 0 and leaves no pause of its own in the list.
  EXPECT_EQ(recorded_waits(), std::vector<std::chrono::milliseconds>{250ms});
  EXPECT_TRUE(requests(p).empty());

  // A delay beyond a year (or beyond what a signed count holds) is waited as a year, never as a
  // negative pause that runs the event at once.
  for (std::uint64_t huge : {std::uint64_t{1} << 63, ~std::uint64_t{0}, std::uint64_t{31'536'000'001}}) {
    // Covers 2^63, the largest unsigned value, and one millisecond more than 365 days, which are
    // 31,536,000,000 ms. All three must come out as the same pause.
    nothing.delay = huge;
    send(p, nothing);
  }
  mark(p, "#mark-long");
  EXPECT_EQ(recorded_waits(), (std::vector<std::chrono::milliseconds>{250ms, std::chrono::hours(24 * 365),
                                                                       std::chrono::hours(24 * 365),
                                                                       std::chrono::hours(24 * 365)}));

  // While a paste types, control messages are dropped and stream changes still apply.
  sim->clear_records();
  // The test sets the flag itself instead of running a paste, so it decides exactly which events
  // are handled while it is up.
  p.record->text_busy = true;
  send(p, control(key_report(0, 29, 0)));
  send(p, control(touch_report(0, 10, 10)));
  send(p, stream_change(0, 1, 0, 0));
  std::optional<cc::SharedPayload> announced;
  // The announcement belongs to the last of the three events, so its arrival proves that the key
  // and the touch were handled under the flag. Lowering the flag earlier could let them through.
  ASSERT_TRUE(vantrel_test::eventually([&] { return (announced = frames.sender->try_receive()).has_value(); }));
  p.record->text_busy = false;
  mark(p, "#mark-busy");
  auto made = requests(p);
  ASSERT_EQ(made.size(), 1u);
  // The scaling is the wanted height as a percentage of the phone's pixel height: 192 / (844 * 3)
  // * 100 = 7.58.
  EXPECT_EQ(made[0],
            R"(/session/{sid}/appium/settings {"settings":{"mjpegServerFramerate":10,"mjpegServerScreenshotQuality":30,"mjpegScalingFactor":7.58}})");
  // The height becomes the size itself. The width is 390 * 3 * 7.5829 / 100, about 88.7, and ends
  // as the multiple of 8 below it, 88.
  EXPECT_EQ(p.record->frame_width.load(), 88u);
  EXPECT_EQ(p.record->frame_height.load(), 192u);
  // A stream change brings a pause of its own, here 300 ms, although the event was sent without a
  // delay.
  EXPECT_EQ(recorded_waits().back(), 300ms);
  EXPECT_EQ(**announced, cc::Payload::stream("IN-STREAM", "Phone", cc::stream_address(p.stream), 88, 192, 0));
}

TEST_F(InputLoop, StreamChangeIsAnnouncedAndOutOfRangeIsDropped) {
  auto p = start("IN-ANNOUNCE");
  send(p, stream_change(24, 0, 0, 0));  // beyond the size table
  send(p, stream_change(2, 3, 1, 30));
  mark(p, "#mark-stream");
  auto made = requests(p);
  // Two changes were sent and one request was made, so the one with size 24 never reached the
  // agent. The missing second announcement at the end shows the same for the frame channel.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_NE(made[0].find(R"("mjpegServerFramerate":20,"mjpegServerScreenshotQuality":70)"), std::string::npos);
  auto announced = frames.sender->try_receive();
  ASSERT_TRUE(announced);
  EXPECT_EQ(p.record->frame_height.load(), 240u);
  EXPECT_EQ(**announced, cc::Payload::stream("IN-ANNOUNCE", "Phone", cc::stream_address(p.stream),
                                              p.record->frame_width.load(), 240, 0));
  EXPECT_FALSE(frames.sender->try_receive());
}

TEST_F(InputLoop, FailuresThatCloseThePhone) {
  vantrel_test::LogCapture log;
  auto p = start("IN-HOME");
  phone_sim::AgentFault fault;
  fault.status = 500;
  sim->set_agent_fault(p.udid, "/session/{sid}/wda/pressButton", fault);
  // A failed key text is dropped; the task goes on.
  sim->set_agent_fault(p.udid, "/wda/actionKeys", [] {
    // One failure only: the marker sent next uses the same route and would otherwise fail as well,
    // leaving `mark` to time out.
    phone_sim::AgentFault f;
    f.status = 500;
    f.times = 1;
    return f;
  }());
  send(p, control(key_report(0, 29, 0)));
  mark(p, "#mark-after-failed-key");
  EXPECT_FALSE(p.record->closed.load());

  send(p, control(key_report(0, 3, 0)));
  // Nobody cancels the task here; it ends by itself after the failed home request, and the record
  // is marked closed so that others can see it.
  ASSERT_TRUE(vantrel_test::eventually([&] { return task.finished(); }));
  EXPECT_TRUE(p.record->closed.load());
  EXPECT_TRUE(log.contains("设备：IN-HOME，向手机发送HOME事件异常：HTTP POST 请求失败，状态码：500 Internal Server Error",
                           "vantrel_iphone_lib::apple::client"));

  // The stream settings failing closes the phone the same way.
  auto q = start("IN-SETTINGS");
  // The same fault on another route. `task` now belongs to the second phone, so the wait below
  // cannot be satisfied by the first one's end.
  sim->set_agent_fault(q.udid, "/session/{sid}/appium/settings", fault);
  send(q, stream_change(0, 0, 0, 0));
  ASSERT_TRUE(vantrel_test::eventually([&] { return task.finished(); }));
  EXPECT_TRUE(q.record->closed.load());
  EXPECT_TRUE(log.contains("设备：IN-SETTINGS，发送调整分辨率异常:HTTP POST"));
  // The change failed before its announcement, so no viewer is told of a frame size the agent did
  // not accept.
  EXPECT_FALSE(frames.sender->try_receive());
}

TEST_F(InputLoop, FullOrClosedChannelDropsWithOneWarning) {
  vantrel_test::LogCapture log;
  auto record = std::make_shared<vantrel_iphone_lib::store::DeviceRecord>(pool.executor(), "IN-FULL", "iPhone14,2", "P");
  // No input task reads from this record, so the channel fills up after exactly `kInputCapacity`
  // events and the next offer is refused.
  for (std::size_t i = 0; i < vantrel_iphone_lib::store::kInputCapacity; ++i)
    ASSERT_TRUE(client::offer_input(*record, model::KeyEvent::into_shared({})));
  EXPECT_FALSE(client::offer_input(*record, model::KeyEvent::into_shared({})));
  EXPECT_FALSE(client::offer_input(*record, model::KeyEvent::into_shared({})));
  // Two offers were refused but one line was logged: the warning is not repeated for each dropped
  // event.
  EXPECT_EQ(log.count("设备：IN-FULL，输入事件被丢弃"), 1u);
  // A closed channel is reported the same way as a full one, by a false result.
  record->input_sender->close();
  EXPECT_FALSE(client::offer_input(*record, model::KeyEvent::into_shared({})));
}
