// The agent client against a simulated phone: the sending rule, the exact bodies, the stream
// settings and the uploads.
#include <fstream>
#include <future>

#include "device_link_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

using namespace device_link_test;
using phone_sim::AgentFault;
using vantrel_iphone_lib::Result;

namespace {

class Api : public DeviceLinkTest {
 protected:
  std::vector<phone_sim::AgentRecord> requests(const Phone& p) { return sim->agent_requests(p.udid); }
  // The requests once `n` have been recorded and a moment has passed for any late one: the
  // simulator records a request it answers with a fault only after the answer.
  std::size_t settled_count(const Phone& p, std::size_t n) {
    vantrel_test::eventually([&] { return requests(p).size() >= n; });
    std::this_thread::sleep_for(100ms);
    return requests(p).size();
  }
};

AgentFault status(unsigned code, std::string body = "{}") {
  AgentFault f;
  f.status = code;
  f.body = std::move(body);
  return f;
}

TEST_F(Api, ExactBodiesOfTheRequestWrappers) {
  auto p = bring_up();
  ASSERT_TRUE(run(api::press_button(p.agent, p.sid, "home")));
  ASSERT_TRUE(run(api::action_keys(p.agent, "\t")));
  ASSERT_TRUE(run(api::send_keys(p.agent, {{"héllo"}, 40})));
  ASSERT_TRUE(run(api::wda_copy(p.agent, p.sid)));
  ASSERT_TRUE(run(api::post_json_str(p.base() + "/session/" + p.sid + "/wda/selectAll", "")));
  api::Json drag;
  drag["fromX"] = 195;
  drag["fromY"] = 397;
  drag["toX"] = 195;
  drag["toY"] = 422;
  drag["pressDuration"] = 0.0;
  drag["velocity"] = 500;
  drag["holdDuration"] = 0;
  ASSERT_TRUE(run(api::drag_with_velocity(p.agent, p.sid, drag)));

  struct Expect {
    std::string route, body;
  };
  const Expect expected[] = {
      {"/session/{sid}/wda/pressButton", R"({"name":"home"})"},
      {"/wda/actionKeys", R"({"value":["\t"]})"},
      {"/wda/actionKeys", R"({"value":["héllo"],"frequency":40})"},
      {"/session/{sid}/wda/copy", R"("")"},  // an empty JSON string: two characters, not nothing
      {"/session/{sid}/wda/selectAll", R"("")"},
      {"/session/{sid}/wda/pressAndDragWithVelocity1",
       R"({"fromX":195,"fromY":397,"toX":195,"toY":422,"pressDuration":0.0,"velocity":500,"holdDuration":0})"},
  };
  auto got = requests(p);
  ASSERT_EQ(got.size(), std::size(expected));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].route, expected[i].route);
    EXPECT_EQ(got[i].body, expected[i].body) << expected[i].route;
    EXPECT_EQ(vantrel_iphone_lib::net::find_header(got[i].headers, "Content-Type"), "application/json");
  }
  auto snap = sim->phone(p.udid);
  EXPECT_EQ(snap->buttons, std::vector<std::string>{"home"});
  EXPECT_EQ(snap->typed, "\théllo");
  ASSERT_EQ(snap->gestures.size(), 1u);
  EXPECT_EQ(snap->gestures[0].kind, "drag");

  auto locked = run(api::get_text(p.base() + "/wda/locked"));
  ASSERT_TRUE(locked);
  EXPECT_EQ(api::parse_locked_result(*locked)->value, false);
  EXPECT_EQ(api::parse_recv_session(R"({"value":{}})").error().message, "missing field `sessionId`");
}

TEST_F(Api, StatusErrorsAreNotRetried) {
  auto p = bring_up();
  sim->set_agent_fault(p.udid, "/wda/actionKeys", status(500));
  auto r = run(api::action_keys(p.agent, "a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "HTTP POST 请求失败，状态码：500 Internal Server Error");
  EXPECT_EQ(settled_count(p, 1), 1u);

  sim->set_agent_fault(p.udid, "/wda/locked", status(404));
  EXPECT_EQ(run(api::get_text(p.base() + "/wda/locked")).error().message,
            "HTTP GET 请求失败，状态码：404 Not Found");
  EXPECT_EQ(settled_count(p, 2), 2u);

  // The agent took the request and dropped the connection: it may have acted, so no second send.
  sim->clear_records();
  AgentFault drop;
  drop.drop = true;
  sim->set_agent_fault(p.udid, "/session/{sid}/wda/pressButton", drop);
  EXPECT_FALSE(run(api::press_button(p.agent, p.sid, "home")));
  EXPECT_EQ(settled_count(p, 1), 1u);
}

TEST_F(Api, RefusedPortIsTriedThreeTimesWithTheTwoPauses) {
  std::vector<std::chrono::milliseconds> pauses;
  std::mutex m;
  auto s = api::settings();
  s.sleep = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
    {
      std::lock_guard lock(m);
      pauses.push_back(d);
    }
    co_await vantrel_iphone_lib::apple::real_sleep(d);
  };
  api::set_settings(s);
  auto r = run(api::post_json_str("http://127.0.0.1:" + std::to_string(free_port()) + "/wda/lock", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Connection refused");
  // Three sends: a pause after the first two, none after the third.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{20ms, 50ms}));
}

TEST_F(Api, StreamSettingsStoreTheFrameOnlyAfterSuccess) {
  auto p = bring_up();
  auto frame = run(api::update_mjpeg_settings(p.record, 192, 2, 15));
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(*frame, std::pair(88u, 192u));
  EXPECT_EQ(p.record->frame_width.load(), 88u);
  EXPECT_EQ(p.record->frame_height.load(), 192u);
  auto sent = requests(p);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].route, "/session/{sid}/appium/settings");
  EXPECT_EQ(sent[0].body,
            R"({"settings":{"mjpegServerFramerate":2,"mjpegServerScreenshotQuality":15,"mjpegScalingFactor":7.58}})");
  EXPECT_NEAR(sim->phone(p.udid)->stream.scaling, 7.58, 1e-9);

  // Not a multiple of 8: the agent is asked all the same, then the call fails; the frame stays.
  auto odd = run(api::update_mjpeg_settings(p.record, 100, 20, 30));
  EXPECT_EQ(odd.error().message, "Max size must be a multiple of 8");
  EXPECT_EQ(requests(p).size(), 2u);
  EXPECT_EQ(p.record->frame_width.load(), 88u);

  // A refused request leaves the record as it was.
  sim->set_agent_fault(p.udid, "/session/{sid}/appium/settings", status(500));
  EXPECT_FALSE(run(api::update_mjpeg_settings(p.record, 240, 20, 30)));
  EXPECT_EQ(p.record->frame_height.load(), 192u);

  // No height yet: the scaling is not a number and nothing is sent.
  EXPECT_EQ(settled_count(p, 3), 3u);
  sim->clear_faults();
  sim->clear_records();
  p.record->height = 0;
  EXPECT_FALSE(run(api::update_mjpeg_settings(p.record, 192, 2, 15)));
  EXPECT_TRUE(requests(p).empty());
}

// The agent client keeps its connections: a request goes out on the phone's kept connection, a
// kept one the agent has closed is found before anything is written on it, and no fault leaves a
// broken connection behind or gets a request sent twice.
class KeptConnections : public Api {
 protected:
  phone_sim::SimOptions sim_options() override {
    phone_sim::SimOptions o;
    o.agent_idle_timeout = 300ms;  // the agent closes a connection idle this long
    return o;
  }
  std::size_t connections(const Phone& p) { return sim->phone(p.udid)->agent_connections; }
  Result<void> type(const Phone& p, const std::string& text) {
    return run(api::action_keys(p.agent, text));
  }
  std::size_t typed_requests(const Phone& p) {
    std::size_t n = 0;
    for (const auto& r : requests(p)) n += r.route == "/wda/actionKeys";
    return n;
  }
};

TEST_F(KeptConnections, ReusedUntilTheAgentClosesThem) {
  auto p = bring_up();
  auto before = connections(p);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(type(p, "k"));
  EXPECT_EQ(connections(p), before);  // the session's connection carried all five
  EXPECT_EQ(sim->phone(p.udid)->typed, "kkkkk");

  // Idle past the agent's limit: the agent has closed it, which is seen before the request is
  // written, and the request goes on a new connection, once.
  std::this_thread::sleep_for(600ms);
  sim->clear_records();
  ASSERT_TRUE(type(p, "n"));
  EXPECT_EQ(connections(p), before + 1);
  EXPECT_EQ(settled_count(p, 1), 1u);

  // With a connection kept, a refusing agent is not asked for a new one; without, it is.
  sim->refuse_agent_connections(p.udid, 1);
  ASSERT_TRUE(type(p, "r"));
  EXPECT_EQ(connections(p), before + 1);
  api::forget_connections(p.agent);
  auto refused = type(p, "x");
  EXPECT_FALSE(refused);
  EXPECT_EQ(connections(p), before + 2);
  EXPECT_EQ(sim->phone(p.udid)->typed, "kkkkknr");
  ASSERT_TRUE(type(p, "y"));  // the refusal is over; a new connection again
  EXPECT_EQ(connections(p), before + 3);
}

TEST_F(KeptConnections, AFaultOnAKeptConnectionIsReportedOnceAndLeavesNothingBehind) {
  auto s = api::settings();
  s.request_timeout = 500ms;
  api::set_settings(s);
  auto p = bring_up();
  struct Case {
    std::string name;
    AgentFault fault;
    std::string error;   // the failure's text
    bool kept = false;   // the connection stays for the next request
  };
  AgentFault drop;
  drop.drop = true;
  AgentFault truncated = status(200, "{\"value\":");
  truncated.truncate_body = true;
  AgentFault hang;
  hang.hang = true;
  const Case cases[] = {
      {"status 500", status(500), "HTTP POST 请求失败，状态码：500 Internal Server Error", true},
      {"closed without an answer", drop, "end of stream"},
      {"truncated body", truncated, "partial message"},
      {"no answer at all", hang, "read timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(type(p, "w"));  // a connection is kept
    auto before = connections(p);
    sim->clear_records();
    auto fault = c.fault;
    fault.times = 1;
    sim->set_agent_fault(p.udid, "/wda/actionKeys", fault);
    auto failed = type(p, "f");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.error);
    // Written once on the kept connection and never again, on it or on a new one.
    if (!c.fault.hang) {
      EXPECT_EQ(settled_count(p, 1), 1u);
    }
    EXPECT_EQ(connections(p), before);
    ASSERT_TRUE(type(p, "o"));
    EXPECT_EQ(connections(p), c.kept ? before : before + 1);
  }
}

// A phone whose agent holds its request holds up no other request: not another phone's, nor the
// same phone's next one, which goes on a connection of its own. Once the agent answers, the held
// request completes, sent once.
TEST_F(KeptConnections, AStuckConnectionHoldsUpNoOtherRequest) {
  auto a = bring_up();
  auto b = bring_up();
  ASSERT_TRUE(type(a, "1"));
  ASSERT_TRUE(type(b, "1"));
  auto a_before = connections(a);
  auto b_before = connections(b);
  sim->clear_records();

  ASSERT_TRUE(sim->stall_agent(a.udid, true));
  auto held = std::async(std::launch::async, [&] { return type(a, "h"); });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(type(b, "b"));
  EXPECT_EQ(connections(b), b_before);  // b's kept connection carried all five
  EXPECT_EQ(sim->phone(b.udid)->typed, "1bbbbb");
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);

  // a's next request does not wait behind the held one: it gets a connection of its own, and
  // is held by the stalled agent like the first.
  auto next = std::async(std::launch::async, [&] { return type(a, "n"); });
  EXPECT_TRUE(vantrel_test::eventually([&] { return connections(a) == a_before + 1; }));

  ASSERT_TRUE(sim->stall_agent(a.udid, false));
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(held.get());
  EXPECT_TRUE(next.get());
  auto typed = sim->phone(a.udid)->typed;
  EXPECT_TRUE(typed == "1hn" || typed == "1nh") << typed;
  EXPECT_EQ(settled_count(a, 2), 2u);
}

class Uploads : public Api {
 protected:
  phone_sim::SimOptions sim_options() override {
    phone_sim::SimOptions o;
    o.strict = true;  // a content type that does not fit is answered 400
    return o;
  }
  std::filesystem::path file(const std::string& name, std::size_t size = 100000) {
    auto path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  }
  vantrel_test::TempDir dir;
};

TEST_F(Uploads, ContentTypesAndFailureTexts) {
  vantrel_test::LogCapture log;
  auto p = bring_up();
  EXPECT_EQ(api::media_content_type("a.jpg"), "image/jpeg");
  EXPECT_EQ(api::media_content_type("a.jpeg"), "image/jpeg");
  EXPECT_EQ(api::media_content_type("a.png"), "image/png");
  EXPECT_EQ(api::media_content_type("a.gif"), "image/gif");
  EXPECT_EQ(api::media_content_type("a.mp4"), "video/mp4");
  EXPECT_EQ(api::media_content_type("a.MP4"), "application/octet-stream");
  EXPECT_EQ(api::media_content_type("noext"), "application/octet-stream");

  ASSERT_TRUE(run(api::wda_import_photo(file("shot.png"), p.agent)));
  ASSERT_TRUE(run(api::wda_import_video(file("clip.mp4", 3 << 20), p.agent)));
  ASSERT_TRUE(run(api::wda_import_video(file("CLIP.MP4"), p.agent)));
  auto album = sim->phone(p.udid)->album;
  ASSERT_EQ(album.size(), 3u);
  EXPECT_EQ(album[0].content_type, "image/png");
  EXPECT_EQ(album[1].content_type, "video/mp4");
  EXPECT_EQ(album[1].size, std::size_t{3} << 20);
  EXPECT_EQ(album[2].content_type, "application/octet-stream");
  EXPECT_TRUE(log.contains("wda_import_photo 当前的url: " + p.base() + "/wda/importPhoto, file_path: "));

  // The strict agent refuses a picture sent as a video, with a reason text.
  auto refused = run(api::wda_import_video(file("still.png"), p.agent));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "上传失败: 400 Bad Request - unsupported content type: image/png");
  EXPECT_TRUE(log.contains("上传出错，状态码:400 Bad Request，信息:unsupported content type", api::kLogTarget));

  // An answer whose body cannot be read still fails with its status.
  AgentFault broken = status(404, "partial");
  broken.truncate_body = true;
  sim->set_agent_fault(p.udid, "/wda/importPhoto", broken);
  auto unreadable = run(api::wda_import_photo(file("b.jpg"), p.agent));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "上传失败: 404 Not Found - 无法读取错误信息");

  // A missing file fails before any request.
  EXPECT_EQ(settled_count(p, 5), 5u);
  sim->clear_records();
  auto missing = run(api::wda_import_photo(dir.path() / "none.png", p.agent));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("No such file"), std::string::npos) << missing.error().message;
  EXPECT_TRUE(requests(p).empty());
}

}  // namespace
