// The phone start against the simulated helper: the launch line by iOS version, the order of
// announcements, forwards and agent requests, the quiet ends, and the failures after the record
// was stored, which take the phone offline again.
#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "apple/client/offline.hpp"
#include "apple/client_center/forward_ports.hpp"
#include "apple/client_center/start_iphone.hpp"
#include "device_link_fixture.hpp"
#include "store/client.hpp"
#include "support/log_capture.hpp"

using namespace device_link_test;
namespace client = vantrel_iphone_lib::apple::client;
namespace cc = vantrel_iphone_lib::apple::client_center;
namespace store = vantrel_iphone_lib::store;
using nlohmann::json;

namespace {

// Runs the whole phone start against the simulated helper and agent. `add` registers a phone and
// remembers it for the clean-up, `start` blocks until the start has ended, and `lines` and
// `queued_frames` show what it sent.
class StartIphone : public DeviceLinkTest {
 protected:
  void SetUp() override {
    DeviceLinkTest::SetUp();
    client::OfflineSettings offline;
    // A short period makes the watchers look often, so a phone that is closed or no longer listed
    // is noticed within a test's patience.
    offline.watch_period = 30ms;
    client::set_offline_settings(offline);
    cc::StartSettings start;
    // Lets the phone whose agent never answers fail after 300 ms. The error text is fixed and
    // speaks of 15 seconds whatever is set here.
    start.session_timeout = 300ms;
    cc::set_start_settings(start);
    frames = cc::make_frame_channel(pool.executor());
  }
  // This has to happen while the pool and the short watch period are still in place, so before the
  // settings are reset and the base class tears down.
  void TearDown() override {
    // Phones still stored go offline, so that their watchers end with the test.
    for (const auto& serial : started) {
      // The query gives null for a phone that was never stored or has already gone offline, and
      // such a phone is skipped.
      if (auto record = run(store::client::query(serial)))
        run(client::offline_notify("test over", record, frames.sender));
    }
    client::set_offline_settings({});
    cc::set_start_settings({});
    DeviceLinkTest::TearDown();
  }

  // Returns the serial because a spec may leave it empty, in which case the simulator chooses one.
  std::string add(phone_sim::PhoneSpec spec) {
    auto udid = sim->add_phone(spec);
    started.push_back(udid);
    return udid;
  }

  vantrel_iphone_lib::Result<void> start(const std::string& udid) { return run(cc::start_iphone(udid, frames.sender)); }

  // Empties the channel, so each call returns only what was queued since the previous one, and a
  // second call in a row returns nothing.
  std::vector<cc::Payload> queued_frames() {
    std::vector<cc::Payload> out;
    while (auto p = frames.sender->try_receive()) out.push_back(**p);
    return out;
  }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    // How many LIST lines there are depends on how often a watcher has looked. Leaving them out
    // keeps the order of the other lines comparable.
    for (const auto& r : sim->helper_lines())
      if (r.line != "LIST\n") out.push_back(r.line);  // the watcher's
    return out;
  }

  cc::FrameChannel frames;
  std::vector<std::string> started;
};

}  // namespace

TEST(ForwardPorts, ReservedUntilReleasedAndGivenUpAfter101Tries) {
  std::set<std::uint16_t> seen;
  // Accepts every port, so whether a number comes back twice depends on the reservations alone and
  // not on what is in use on the machine.
  auto always = [](std::uint16_t) { return true; };
  auto [low, high] = cc::ephemeral_port_range();
  for (int i = 0; i < 3000; ++i) {
    // With 3000 ports under one serial, a repeated number would show up in `seen`. Ports below
    // 1024 and the system's range for outgoing connections must not be handed out either.
    auto port = cc::reserve_forward_port("PORTS-A", always);
    ASSERT_TRUE(port);
    EXPECT_GE(*port, 1024);
    EXPECT_FALSE(*port >= low && *port <= high) << "port " << *port << " is one for outgoing connections";
    EXPECT_TRUE(seen.insert(*port).second) << "port " << *port << " handed out twice";
  }
  EXPECT_EQ(cc::reserved_forward_ports("PORTS-A").size(), 3000u);
  // Releasing works by serial and drops all of its ports at once. Without it they would stay
  // reserved for the tests that follow in the same process.
  cc::release_forward_ports("PORTS-A");
  EXPECT_TRUE(cc::reserved_forward_ports("PORTS-A").empty());

  int tries = 0;
  // The comma expression counts the call and then refuses the port. The search gives up with an
  // error after 101 refusals instead of running on.
  auto none = cc::reserve_forward_port("PORTS-B", [&](std::uint16_t) { return ++tries, false; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "无效ip");
  EXPECT_EQ(tries, 101);
}

// Each row gives width and height in points and the pixel scale. Types with equal points can
// differ in scale, as iPhone12,1 with 2 and iPhone12,5 with 3 do, so the points alone do not
// identify the row.
TEST(ScreenSizes, TableRowsAndUnknownTypes) {
  EXPECT_EQ(cc::screen_size_of("iPhone14,2"), (cc::ScreenSize{390, 844, 3}));
  EXPECT_EQ(cc::screen_size_of("iPhone3,1"), (cc::ScreenSize{320, 480, 2}));
  EXPECT_EQ(cc::screen_size_of("iPhone12,1"), (cc::ScreenSize{414, 896, 2}));
  EXPECT_EQ(cc::screen_size_of("iPhone12,5"), (cc::ScreenSize{414, 896, 3}));
  EXPECT_EQ(cc::screen_size_of("iPhone16,8"), (cc::ScreenSize{447, 972, 3}));
  EXPECT_EQ(cc::screen_size_of("iPad8,1"), std::nullopt);
  EXPECT_EQ(cc::screen_size_of("iphone14,2"), std::nullopt);  // compared exactly
}

TEST_F(StartIphone, LaunchLineByVersion) {
  // One version for each form of the launch line; the braces are filled with the phone's serial
  // below.
  const std::pair<std::string, std::string> cases[] = {
      {"14.8", "WDA, LAUNCH, {}\n"},
      {"16.7", "APP, LAUNCH_EXIST, {}, com.facebook.WebDriverAgentRunner.xctrunner\n"},
      {"17.2", "APP, LAUNCH_EXIST_TUNNEL, {}, com.facebook.WebDriverAgentRunner.xctrunner\n"},
  };
  for (const auto& [version, form] : cases) {
    phone_sim::PhoneSpec spec;
    spec.version = version;
    auto udid = add(spec);
    // The records are shared by all phones of the test, so the previous version's lines must go
    // before the index below can be relied on.
    sim->clear_records();
    ASSERT_TRUE(start(udid));
    auto sent = lines();
    // The launch is the fourth line, after the image import and two info requests. The size is
    // asserted first because the index would otherwise run past the end.
    ASSERT_GE(sent.size(), 4u) << version;
    // fmt checks format strings at compile time; this one comes from the table, so it has to be
    // marked as a runtime string.
    EXPECT_EQ(sent[3], fmt::format(fmt::runtime(form), udid)) << version;
  }
}

TEST_F(StartIphone, AnnouncesForwardsAndPreparesInOrderOnce) {
  vantrel_test::LogCapture log;
  phone_sim::PhoneSpec spec;
  spec.udid = "START-OK";
  spec.name = "Desk phone";
  add(spec);
  ASSERT_TRUE(start("START-OK"));

  auto record = run(store::client::query("START-OK"));
  ASSERT_TRUE(record);
  // The local ports are chosen while the phone starts, so the expected lines can only be built
  // from what the record holds afterwards.
  auto p1 = record->wda_port.load(), p2 = record->mjpeg_port.load();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "IMAGE, IMPORT_EXIST, START-OK\n",
                         "DEVICE, INFO, START-OK\n",
                         "DEVICE, INFO, START-OK\n",
                         "APP, LAUNCH_EXIST_TUNNEL, START-OK, com.facebook.WebDriverAgentRunner.xctrunner\n",
                         fmt::format("FORWARD, ADD, START-OK, {}, 8100\n", p1),
                         fmt::format("FORWARD, ADD, START-OK, {}, 9100\n", p2),
                     }));
  // In order of reservation: first the port forwarded to 8100, then the one forwarded to 9100.
  EXPECT_EQ(cc::reserved_forward_ports("START-OK"), (std::vector<std::uint16_t>{p1, p2}));

  std::vector<std::string> requests;
  for (const auto& r : sim->agent_requests("START-OK")) requests.push_back(r.method + " " + r.route + " " + r.body);
  // The order matters: the session must exist before its settings can be addressed, and the stream
  // settings come last. Their scaling is 192 / (844 * 3) * 100 = 7.58.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], R"(POST /session {"capabilities":{"shouldWaitForQuiescence":false,"eventloopIdleDelaySec":0,"shouldUseTestManagerForVisibilityDetection":false,"disableAutomaticScreenshots":true}})");
  EXPECT_EQ(requests[1], R"(POST /session/{sid}/appium/settings {"settings":{"animationCoolOffTimeout":0,"snapshotMaxDepth":0,"waitForIdleTimeout":0,"useFirstMatch":true,"mjpegServerFramerate":2,"mjpegScalingFactor":100,"screenshotQuality":3,"mjpegServerScreenshotQuality":40}})");
  EXPECT_EQ(requests[2], R"(POST /session/{sid}/appium/settings {"settings":{"mjpegServerFramerate":2,"mjpegServerScreenshotQuality":15,"mjpegScalingFactor":7.58}})");

  // The loading message comes first, and the stream is announced only with its final address and
  // size. 88 by 192 is the frame that follows from the scaling above.
  EXPECT_EQ(queued_frames(), (std::vector<cc::Payload>{
                                 cc::Payload::preparing("START-OK", 0),
                                 cc::Payload::stream("START-OK", "Desk phone", cc::stream_address(p2), 88, 192, 0),
                             }));
  // The session id sits behind an asynchronous lock, so reading it takes a coroutine. The record
  // is passed as an argument rather than captured, so the coroutine holds its own reference.
  EXPECT_EQ(run([](auto r) -> asio::awaitable<std::string> { co_return *co_await r->session_id.lock(); }(record)),
            sim->phone("START-OK")->session_id);
  EXPECT_EQ(record->width.load(), 390u);
  EXPECT_EQ(record->height.load(), 844u);
  EXPECT_EQ(record->scale.load(), 3);
  EXPECT_TRUE(run([](auto r) -> asio::awaitable<bool> { co_return (co_await r->input_task.lock())->has_value(); }(record)));
  EXPECT_TRUE(log.contains("client_center image import: START-OK", "vantrel_iphone_lib::apple::client_center"));
  EXPECT_TRUE(log.contains(fmt::format("设备:START-OK proxy_wda_server prot: {}", p1), "vantrel_iphone_lib::apple::client"));

  // Stored already: nothing is sent, asked or logged.
  sim->clear_records();
  // The log is emptied along with the records, so that the count of 0 below speaks for the second
  // start alone.
  log.clear();
  ASSERT_TRUE(start("START-OK"));
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(sim->agent_requests("START-OK").empty());
  EXPECT_TRUE(queued_frames().empty());
  EXPECT_EQ(log.count("START-OK"), 0u);
}

TEST_F(StartIphone, FailedImageImportEndsQuietly) {
  vantrel_test::LogCapture log;
  phone_sim::PhoneSpec spec;
  spec.udid = "START-IMG";
  add(spec);
  phone_sim::LineFault fault;
  fault.text = "no image";
  sim->set_line_fault("IMAGE, IMPORT_EXIST", fault);
  // A failed image import is not an error for the caller: the start returns success, and only the
  // log line tells that nothing was done.
  ASSERT_TRUE(start("START-IMG"));
  EXPECT_TRUE(log.contains("设备:START-IMGmount_image导入开发镜像失败:no image", "vantrel_iphone_lib::apple::client_center"));
  // The import line is the only one: the start stops there, before it asks for the phone's
  // information, stores a record or announces anything.
  EXPECT_EQ(lines(), std::vector<std::string>{"IMAGE, IMPORT_EXIST, START-IMG\n"});
  EXPECT_FALSE(run(store::client::wait_reply("START-IMG")));
  EXPECT_TRUE(queued_frames().empty());

  // Failures before the record: the error goes back, nothing is stored.
  sim->clear_faults();
  // The first fault is removed so that the import succeeds this time. The info request now fails,
  // and its text comes back as the error of the start.
  fault.text = "no such phone";
  sim->set_line_fault("DEVICE, INFO", fault);
  auto failed = start("START-IMG");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no such phone");
  EXPECT_FALSE(run(store::client::wait_reply("START-IMG")));
}

TEST_F(StartIphone, FailuresAfterTheRecordTakeThePhoneOffline) {
  vantrel_test::LogCapture log;
  // `prepare` adjusts the phone before it is added. `error` must match the returned message
  // exactly, while `logged` need only appear in the log.
  struct Case {
    std::string udid;
    std::function<void(phone_sim::PhoneSpec&)> prepare;
    std::string error;
    std::string logged;
  };
  // The last two cases return the same error; only the logged line tells which of the two settings
  // requests was refused.
  const Case cases[] = {
      {"START-MUTE", [](auto& s) { s.boot_delay = std::chrono::hours(1); }, "获取wda session15秒超时",
       "设备：START-MUTE， 获取wda session 15秒超时"},
      {"START-IPAD", [](auto& s) { s.product_type = "iPad8,1"; }, "未知手机",
       "设备：START-IPAD， 获取手机逻辑分辨异常：未知手机"},
      {"START-SET", [](auto&) {}, "HTTP POST 请求失败，状态码：500 Internal Server Error",
       "设备：START-SET， 向手机发送设置控制参数异常：HTTP POST 请求失败"},
      // The start settings pass, the stream settings after them do not: the phone is closed.
      {"START-STREAM", [](auto&) {}, "HTTP POST 请求失败，状态码：500 Internal Server Error",
       "设备：START-STREAM，发送调整分辨率异常:HTTP POST 请求失败"},
  };
  const std::string settings = "/session/{sid}/appium/settings";
  phone_sim::AgentFault refuse;
  refuse.status = 500;
  sim->set_agent_fault("START-SET", settings, refuse);
  // The general fault also covers the phones that should fail earlier: if one got as far as the
  // settings, it would end with the wrong error.
  sim->set_agent_fault("*", settings, refuse);  // for START-STREAM, once its first one is through
  phone_sim::AgentFault accept_once;
  accept_once.status = 200;
  accept_once.body = R"({"value":null})";
  // Used up by the first settings request of START-STREAM; the second then falls to the general
  // refusal.
  accept_once.times = 1;
  sim->set_agent_fault("START-STREAM", settings, accept_once);
  for (const auto& c : cases) {
    phone_sim::PhoneSpec spec;
    spec.udid = c.udid;
    c.prepare(spec);
    add(spec);
    auto done = start(c.udid);
    ASSERT_FALSE(done) << c.udid;
    EXPECT_EQ(done.error().message, c.error);
    EXPECT_TRUE(log.contains(c.logged, "vantrel_iphone_lib::apple::client")) << c.udid;
    EXPECT_TRUE(log.contains("client_center start serial: " + c.udid + ", err: " + c.error,
                             "vantrel_iphone_lib::apple::client_center"));
    // A closed phone may be taken offline by its watcher just before the start does it.
    ASSERT_TRUE(vantrel_test::eventually([&] { return !run(store::client::wait_reply(c.udid)); }));
    // Waited for rather than just looked up, because the watcher may still be busy with the
    // clean-up when the start returns.
    ASSERT_TRUE(log.wait_for("offline_notify iphone设备成功下线：" + c.udid + ", 类型："));
    // The type text names who took the phone offline. For START-STREAM that may be either the
    // watcher or the start, so its text is left open.
    if (c.udid != "START-STREAM") {
      EXPECT_TRUE(log.contains("offline_notify iphone设备成功下线：" + c.udid + ", 类型：start_iphone运行start错误: " + c.udid));
    }
    // Both forwards were made and are gone again, and so are their reservations.
    auto sent = lines();
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& l) { return l.starts_with("FORWARD, ADD"); }), 2);
    EXPECT_EQ(sent.back(), "FORWARD, DELETE_UDID, " + c.udid + "\n");
    EXPECT_TRUE(sim->phone(c.udid)->forwards.empty());
    EXPECT_TRUE(cc::reserved_forward_ports(c.udid).empty());
    // No stream announcement may stand between the two messages, not even for START-STREAM, whose
    // first settings were accepted.
    EXPECT_EQ(queued_frames(), (std::vector<cc::Payload>{cc::Payload::preparing(c.udid, 0), cc::Payload::gone(c.udid, 0)}));
    sim->clear_records();
  }
}

TEST_F(StartIphone, APhoneGoneBetweenTheForwardsLeavesNoForwardBehind) {
  vantrel_test::LogCapture log;
  // The helper lists another phone but no longer this one, so its watcher, which starts after the
  // first forward, takes it offline while the second forward is still on its way.
  phone_sim::PhoneSpec other, spec;
  other.udid = "START-OTHER";
  // Keeps the helper's list from being empty. A single empty list does not take a phone off, so
  // without this phone the watcher would act on a different ground.
  sim->add_phone(other);
  spec.udid = "START-GONE";
  add(spec);
  sim->hide_from_list("START-GONE", true);
  phone_sim::LineFault slow;
  slow.kind = phone_sim::LineFault::Kind::delay;
  // Half a second against a watch period of 30 ms: the watcher has many looks in which to act
  // before the second forward is answered.
  slow.delay = 500ms;
  sim->set_line_fault("FORWARD, ADD", slow);

  auto done = start("START-GONE");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "phone went offline during start-up");
  EXPECT_TRUE(log.contains("offline_notify iphone设备成功下线：START-GONE, 类型：listener_offline_notify vec_device已经存在: START-GONE"));
  auto sent = lines();
  // Searching from the back finds the last forward made. The count below covers just the lines
  // sent after it, so the delete sent by the watcher's earlier clean-up is not mistaken for the
  // one that must follow.
  auto second_add = std::find_if(sent.rbegin(), sent.rend(), [](const auto& l) { return l.starts_with("FORWARD, ADD"); });
  auto deletes = std::count(sent.rbegin(), second_add, "FORWARD, DELETE_UDID, START-GONE\n");
  EXPECT_EQ(deletes, 1) << "the forward made after the watcher's clean-up is deleted again";
  EXPECT_TRUE(sim->phone("START-GONE")->forwards.empty());
  EXPECT_TRUE(cc::reserved_forward_ports("START-GONE").empty());
  EXPECT_FALSE(run(store::client::wait_reply("START-GONE")));
  EXPECT_TRUE(sim->agent_requests("START-GONE").empty());  // no session was asked for
}

TEST_F(StartIphone, NoInputTaskForAPhoneTakenOfflineDuringItsStart) {
  phone_sim::PhoneSpec spec;
  spec.udid = "START-LATE";
  add(spec);
  // Room for one frame message: the stream announcement waits behind the loading one, so the
  // set-up stands still just before its input task.
  auto narrow = cc::make_frame_channel(pool.executor(), 1);
  // Started without waiting, because the test has to act while the start is held up. This future
  // hides the fixture's list of the same name, which `add` has already filled.
  auto started = asio::co_spawn(pool.executor(), cc::start_iphone("START-LATE", narrow.sender), asio::use_future);
  std::shared_ptr<store::DeviceRecord> record;
  ASSERT_TRUE(vantrel_test::eventually([&] {
    record = run(store::client::query("START-LATE"));
    // The frame size is set just before the stream is announced, so a width other than 0 means the
    // start has reached the full channel. The record is null until it has been stored.
    return record && record->frame_width.load() != 0;
  }));
  auto offline = asio::co_spawn(pool.executor(), client::offline_notify("test", record, narrow.sender), asio::use_future);
  // The offline handling must have begun before the channel is drained below. Otherwise the start
  // could go on and store its input task first, and the test would show nothing.
  ASSERT_TRUE(vantrel_test::eventually([&] { return record->offline_started.load(); }));

  std::vector<cc::Payload> announced;
  auto ready = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
  // The channel holds a single message, so it has to be emptied again and again: each message
  // taken makes room for the next, until both coroutines have finished.
  ASSERT_TRUE(vantrel_test::eventually([&] {
    while (auto p = narrow.sender->try_receive()) announced.push_back(**p);
    return ready(started) && ready(offline);
  }));
  // The start itself still counts as successful; what must not happen is that an input task is
  // left on a record nobody will clean up again.
  EXPECT_TRUE(started.get());
  EXPECT_FALSE(run([](auto r) -> asio::awaitable<bool> { co_return (co_await r->input_task.lock())->has_value(); }(record)));
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(announced.front(), cc::Payload::preparing("START-LATE", 0));
  // The message that the phone is gone has to be the last one, or viewers would go on showing a
  // phone that is offline.
  EXPECT_EQ(announced.back(), cc::Payload::gone("START-LATE", 0));
}
