// Each simulated phone's agent behind its forwarded port: the requests the program sends, what
// they change, the refusals before launch, injected agent faults, and the MJPEG stream.
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <zlib.h>

#include "phone_sim/control.hpp"
#include "phone_sim/core.hpp"
#include "phone_sim/simulator.hpp"
#include "sim_fixture.hpp"
#include "support/support.hpp"

using namespace sim_test;
using json = nlohmann::json;
using phone_sim::AgentFault;
using phone_sim::AgentState;

namespace {

class Agent : public SimTest {
 protected:
  // A transport failure is recorded and yields a default response. The status is not checked here,
  // so an error reply such as a 404 comes back to the caller for its own checks.
  net::HttpResponse post(const Ports& p, const std::string& path, const std::string& body) {
    auto res = http(request("POST", p.base() + path, body));
    EXPECT_TRUE(res) << path << ": " << (res ? "" : res.error().message);
    return res ? *res : net::HttpResponse{};
  }
};

TEST_F(Agent, ForwardedPortClosesUntilTheAgentHasBooted) {
  auto s = spec("B", "17.2");
  // The delay opens a window in which the launch has already answered OKAY but the agent does not
  // serve yet; the booting check below falls into it.
  s.boot_delay = 300ms;
  auto u = sim->add_phone(s);
  auto agent = free_port();
  // The forward exists before the launch, as in the program's start-up order.
  ASSERT_EQ(line("FORWARD, ADD, B, " + std::to_string(agent) + ", 8100\n"), "OKAY");
  auto before = http(request("POST", "http://127.0.0.1:" + std::to_string(agent) + "/session", "{}"));
  ASSERT_FALSE(before);
  // A connect error would mean that no listener stood on the port. The forward's listener does
  // accept, so the failure has to show up at a later stage.
  EXPECT_NE(before.error().stage, net::HttpStage::connect);  // accepted, then closed
  line("IMAGE, IMPORT_EXIST, B\n");
  line("TUNNEL, START\n");
  ASSERT_EQ(line("APP, LAUNCH_EXIST_TUNNEL, B, com.facebook.WebDriverAgentRunner.xctrunner\n"), "OKAY");
  EXPECT_EQ(sim->phone(u)->agent, AgentState::booting);
  // Requests during the boot fail just like the one before the launch, so the session is retried
  // until the first 200.
  EXPECT_TRUE(eventually([&] {
    auto r = http(request("POST", "http://127.0.0.1:" + std::to_string(agent) + "/session", R"({"capabilities":{}})"));
    return r && r->status == 200;
  }));
  // Refused connections on demand, then normal again.
  sim->refuse_agent_connections(u, 2);
  // The two requests use up the count of 2, and the request after the loop gets through.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(http(request("GET", "http://127.0.0.1:" + std::to_string(agent) + "/wda/locked")));
  EXPECT_TRUE(http(request("GET", "http://127.0.0.1:" + std::to_string(agent) + "/wda/locked")));
  // A taken port fails the forward with the listener's error.
  EXPECT_EQ(line("FORWARD, ADD, B, " + std::to_string(agent) + ", 8100\n"), "OKAY");  // re-forward of its own
  auto other = sim->add_phone(spec("C"));
  // Only the four-letter tag is compared, because the text after it is the listener's own error.
  EXPECT_EQ(line("FORWARD, ADD, " + other + ", " + std::to_string(agent) + ", 8100\n").substr(0, 4), "FAIL");
}

TEST_F(Agent, EveryRequestTheProgramSendsIsAnsweredAndApplied) {
  auto u = sim->add_phone(spec("A", "16.4"));
  auto p = bring_up(u);
  ASSERT_FALSE(p.sid.empty());
  const std::string s = "/session/" + p.sid;
  // The rows run in order against one agent and build up the state checked after the loop, so
  // moving a row can change the expected text, pasteboard, lock or gestures. Rows with an error
  // status must leave no trace in that state. A body of R"("")" is a JSON empty string, two quote
  // characters long, so it counts as a body and gets the JSON content type from request().
  struct Step {
    std::string method, path, body;
    unsigned status;
  } steps[] = {
      {"POST", s + "/appium/settings",
       R"({"settings":{"animationCoolOffTimeout":0,"snapshotMaxDepth":0,"waitForIdleTimeout":0,"useFirstMatch":true,"mjpegServerFramerate":2,"mjpegScalingFactor":100,"screenshotQuality":3,"mjpegServerScreenshotQuality":40}})", 200},
      {"POST", s + "/appium/settings", R"({"settings":{"mjpegServerFramerate":5,"mjpegServerScreenshotQuality":30,"mjpegScalingFactor":7.58}})", 200},
      {"POST", s + "/wda/pressButton", R"({"name":"home"})", 200},
      {"POST", s + "/wda/pressButton", R"({"name":"power"})", 400},
      {"POST", "/wda/actionKeys", R"({"value":["a"]})", 200},
      {"POST", "/wda/actionKeys", R"({"value":["hello world"],"frequency":30})", 200},
      {"POST", "/wda/actionKeys", R"({"value":"not a list"})", 400},
      {"POST", s + "/wda/selectAll", R"("")", 200},
      {"POST", s + "/wda/copy", R"("")", 200},
      {"POST", s + "/wda/paste", R"("")", 200},
      {"POST", s + "/wda/pushPasteboard", R"({"value":"clip \"q\"\n2"})", 200},
      {"POST", "/wda/lock", R"("")", 200},
      {"POST", "/wda/touchAndHold", R"({"x":105,"y":209,"duration":"0.12"})", 200},
      {"POST", s + "/wda/touchAndHold1", R"({"x":5,"y":6,"duration":"0.25"})", 200},
      {"POST", s + "/wda/pressAndDragWithVelocity1",
       R"({"fromX":195,"fromY":397,"toX":195,"toY":422,"pressDuration":0.0,"velocity":500,"holdDuration":0})", 200},
      {"POST", s + "/actions",
       R"( {"actions": [{"type": "pointer","id": "finger1","parameters": {"pointerType": "touch"}, "actions": [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": 100, "y": 200},{"type": "pointerDown", "button": 0},{"type": "pause", "duration": 50},{"type": "pointerMove", "origin": "pointer", "x": 0, "y": 100, "duration": 30},{"type": "pointerUp", "button": 0}]}]})", 200},
      {"POST", s + "/actions", R"({"actions":[{"type":"pointer","id":"finger1","actions":[{"type":"pointerUp","button":0}]}]})", 400},
      {"POST", "/session/WRONG/wda/copy", R"("")", 404},
      {"POST", "/wda/nothing", R"("")", 404},
      {"GET", "/session", "", 404},
      {"POST", "/wda/unlock", "not json", 400},
  };
  for (const auto& st : steps) {
    auto res = http(request(st.method, p.base() + st.path, st.body));
    ASSERT_TRUE(res) << st.path;
    EXPECT_EQ(res->status, st.status) << st.method << " " << st.path << " " << res->body;
    // Error replies have to be JSON too, which is why the body is parsed before the status is
    // looked at.
    EXPECT_EQ(res->header("Content-Type"), "application/json") << st.path;
    auto reply = json::parse(res->body);
    // The session id is expected in successful replies even where the path names no session, as
    // with /wda/lock.
    if (st.status == 200) {
      EXPECT_EQ(reply["sessionId"], p.sid) << st.path;
    }
  }
  auto unknown = json::parse(post(p, "/wda/nothing", R"("")").body);
  EXPECT_EQ(unknown["value"]["error"], "unknown command");

  // The pushed text replaced what the copy row had put on the pasteboard. It was sent with JSON
  // escapes and has to come back with a real quote and a real line break.
  auto pulled = json::parse(post(p, s + "/wda/pullPasteboard", R"("")").body);
  EXPECT_EQ(pulled["value"], "clip \"q\"\n2");
  auto locked = http(request("GET", p.base() + "/wda/locked"));
  ASSERT_TRUE(locked);
  // Still locked: the lock row took effect, and the malformed unlock in the last row was refused
  // without changing anything.
  EXPECT_EQ(json::parse(locked->body)["value"], true);
  post(p, "/wda/unlock", R"("")");
  EXPECT_EQ(json::parse(http(request("GET", p.base() + "/wda/locked"))->body)["value"], false);

  auto snap = sim->phone(u);
  // The second settings row wins over the first: 5 over 2 frames, quality 30 over 40, scaling 7.58
  // over 100.
  EXPECT_EQ(snap->stream.fps, 5u);
  EXPECT_EQ(snap->stream.quality, 30u);
  EXPECT_DOUBLE_EQ(snap->stream.scaling, 7.58);
  // The refused "power" press is not recorded.
  EXPECT_EQ(snap->buttons, std::vector<std::string>{"home"});
  // "a", then the sentence; select all + copy took it to the pasteboard; paste typed it again.
  EXPECT_EQ(snap->typed, "ahello worldahello world");
  // Two touches, one drag and one action sequence. The sequence holding only a pointerUp was
  // refused and adds no gesture.
  ASSERT_EQ(snap->gestures.size(), 4u);
  EXPECT_EQ(snap->gestures[0].kind, "tap");
  EXPECT_EQ(snap->gestures[0].points, (std::vector<std::pair<double, double>>{{105, 209}}));
  // The request carries seconds as a string, the snapshot milliseconds as a number: "0.12" becomes
  // 120.
  EXPECT_DOUBLE_EQ(snap->gestures[0].duration_ms, 120);
  EXPECT_EQ(snap->gestures[1].kind, "tap_landscape");
  EXPECT_EQ(snap->gestures[2].kind, "drag");
  EXPECT_EQ(snap->gestures[3].kind, "swipe");
  // The second move has origin "pointer", so its (0, 100) is added to the first point: (100, 200)
  // becomes (100, 300).
  EXPECT_EQ(snap->gestures[3].points, (std::vector<std::pair<double, double>>{{100, 200}, {100, 300}}));
  // The pause and the move after the press add up: 50 + 30 = 80 ms.
  EXPECT_DOUBLE_EQ(snap->gestures[3].duration_ms, 80);

  // The recorder keeps each request with its route.
  auto recs = sim->agent_requests(u);
  ASSERT_FALSE(recs.empty());
  // The oldest record comes first, and that is the session request made by bring_up.
  EXPECT_EQ(recs.front().route, "/session");
  // Counters are keyed by method and route, with the session id replaced by {sid}, so requests for
  // different sessions share one entry.
  EXPECT_EQ(sim->counters()["POST /session/{sid}/wda/copy"], 2u);  // the wrong session too
}

TEST_F(Agent, MediaImportsStreamIntoTheAlbum) {
  auto u = sim->add_phone(spec("M", "15.0"));
  auto p = bring_up(u);
  vantrel_test::TempDir dir;
  auto file = dir.path() / "clip.mp4";
  std::string bytes(300000, '\x42');
  // The temporary stream is flushed and closed at the end of this statement, so the whole file is
  // on disk before the upload opens it.
  std::ofstream(file, std::ios::binary) << bytes;
  // No body is passed, so request() adds no JSON content type and the video type below is the only
  // one; the bytes come from the file.
  auto req = request("POST", p.base() + "/wda/importVideo");
  req.header("Content-Type", "video/mp4");
  auto res = vantrel_test::run_blocking(pool.executor(), net::http_send_file(req, file));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200u);
  auto album = sim->phone(u)->album;
  ASSERT_EQ(album.size(), 1u);
  EXPECT_EQ(album[0].kind, "video");
  EXPECT_EQ(album[0].content_type, "video/mp4");
  EXPECT_EQ(album[0].size, bytes.size());
  // The checksum is computed here from the source bytes with zlib, starting from 0, so equality
  // covers the content as well as the length.
  EXPECT_EQ(album[0].crc32, crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  EXPECT_EQ(sim->agent_requests(u).back().body_size, bytes.size());
}

// Changes only the strict switch and keeps the base fixture's other options, including the short
// reboot time.
class StrictAgent : public SimTest {
  phone_sim::SimOptions options() override {
    auto o = SimTest::options();
    o.strict = true;
    return o;
  }
};

TEST_F(StrictAgent, MediaOfTheWrongTypeIsRefusedWithAReason) {
  auto p = bring_up(sim->add_phone(spec("M", "15.0")));
  auto req = request("POST", p.base() + "/wda/importPhoto", "GIF89a");
  // The body is not empty, so request() has already added the JSON type; it has to go before the
  // video type is set.
  req.headers.clear();
  req.header("Content-Type", "video/mp4");
  auto res = http(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400u);
  // This refusal is plain text, unlike the JSON error bodies, so it is compared as a whole instead
  // of being parsed.
  EXPECT_EQ(res->body, "unsupported content type: video/mp4");
}

TEST_F(Agent, InjectedFaultsReachTheClient) {
  auto u = sim->add_phone(spec("X", "16.0"));
  auto p = bring_up(u);
  auto copy = p.base() + "/session/" + p.sid + "/wda/copy";

  AgentFault status;
  status.status = 500;
  status.body = R"({"value":{"error":"unknown error"}})";
  status.times = 1;
  // The fault is matched by route, so the path is written with {sid} and not with the real session
  // id.
  sim->set_agent_fault(u, "/session/{sid}/wda/copy", status);
  auto r1 = http(request("POST", copy, R"("")"));
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 500u);
  EXPECT_EQ(r1->reason, "Internal Server Error");
  EXPECT_EQ(http(request("POST", copy, R"("")"))->status, 200u);  // once only

  AgentFault truncated;
  truncated.status = 404;
  truncated.body = "par";
  truncated.truncate_body = true;
  truncated.times = 1;
  // "*" in place of a udid applies the fault without naming a phone.
  sim->set_agent_fault("*", "/wda/importPhoto", truncated);
  auto r2 = http(request("POST", p.base() + "/wda/importPhoto", "x"));
  ASSERT_FALSE(r2);  // the head promised more body than came
  // http_send needs the complete body, so a cut body fails the whole call at the read stage and
  // the 404 is not returned as a response.
  EXPECT_EQ(r2.error().stage, net::HttpStage::read);
  // Read as a stream, the status arrives and the body then breaks off.
  sim->set_agent_fault("*", "/wda/importPhoto", truncated);
  // open() returns once the head has arrived, before the body is read, so the status is available
  // here. The fault was set again above because its single use was spent on the previous request.
  auto reader = vantrel_test::run_blocking(pool.executor(), net::HttpStreamReader::open(request("POST", p.base() + "/wda/importPhoto", "x")));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->head().status, 404u);

  AgentFault drop;
  drop.drop = true;
  drop.times = 1;
  // Here "*" stands for the route: the next request to this phone is dropped, whichever path it
  // takes.
  sim->set_agent_fault(u, "*", drop);
  auto r3 = http(request("POST", copy, R"("")"));
  ASSERT_FALSE(r3);
  // The connection broke after the request had been sent, so the error must not claim it was
  // unsent; a caller relying on that could repeat an action the phone has already carried out.
  EXPECT_FALSE(r3.error().request_unsent());

  AgentFault hang;
  // A hanging request gets no answer, so the client's own total timeout has to end it; the 300 ms
  // below keeps that wait short.
  hang.hang = true;
  hang.method = "GET";
  sim->set_agent_fault(u, "/wda/locked", hang);
  net::HttpClientOptions quick;
  quick.total_timeout = 300ms;
  auto r4 = vantrel_test::run_blocking(pool.executor(), net::http_send(request("GET", p.base() + "/wda/locked"), quick));
  ASSERT_FALSE(r4);
  EXPECT_TRUE(r4.error().timed_out);
  EXPECT_EQ(http(request("POST", p.base() + "/wda/lock", R"("")"))->status, 200u);  // other methods unaffected
}

// A stalled agent holds requests and answers them once the stall ends; one phone's faults end
// without touching another's; the recorder hands its records over once.
TEST_F(Agent, StallsEndAndFaultsClearPerPhone) {
  auto a = sim->add_phone(spec("A", "16.0"));
  auto b = sim->add_phone(spec("B", "16.0"));
  auto pa = bring_up(a), pb = bring_up(b);
  // Drops the requests recorded by the two bring-ups, so that the count of 4 at the end covers
  // only what follows.
  sim->clear_records();

  ASSERT_TRUE(sim->stall_agent(a, true));
  // Spawned with a future instead of going through http(), which would block the test thread and
  // leave nobody to end the stall.
  auto held = asio::co_spawn(pool.executor(), net::http_send(request("GET", pa.base() + "/wda/locked")), asio::use_future);
  // A timeout here is the expected result: the request is still being held after 300 ms.
  EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(http(request("GET", pb.base() + "/wda/locked"))->status, 200u);  // the other phone answers
  ASSERT_TRUE(sim->clear_phone_faults(a));
  // The held request itself is answered once the stall is cleared; the client does not send it
  // again.
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  auto answered = held.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200u);

  AgentFault status;
  status.status = 500;
  sim->set_agent_fault(a, "*", status);
  sim->set_agent_fault(b, "*", status);
  // Sets a second kind of fault on the same phone. The 200 below shows that one clear removed both
  // the status fault and the remaining refusals, since either would have spoiled that request.
  ASSERT_TRUE(sim->refuse_agent_connections(a, 100));
  ASSERT_TRUE(sim->clear_phone_faults(a));
  EXPECT_EQ(http(request("GET", pa.base() + "/wda/locked"))->status, 200u);
  // The same status fault on the other phone is still in force.
  EXPECT_EQ(http(request("GET", pb.base() + "/wda/locked"))->status, 500u);
  EXPECT_FALSE(sim->clear_phone_faults("NOPE"));

  auto [lines, requests] = sim->take_records();
  // Two requests to each phone: the held one and the one after the clear on A, the normal one and
  // the faulted one on B.
  EXPECT_EQ(requests.size(), 4u);
  // The first call took the records out, so a second finds none. The counters below are kept
  // separately and still hold all four.
  EXPECT_TRUE(sim->take_records().second.empty());
  EXPECT_EQ(sim->counters()["GET /wda/locked"], 4u);  // the counters stay
}

// Reads `count` whole parts of an MJPEG stream and answers each JPEG's pixel size.
asio::awaitable<std::vector<std::pair<unsigned, unsigned>>> read_frames(std::string url, int count) {
  std::vector<std::pair<unsigned, unsigned>> sizes;
  auto reader = co_await net::HttpStreamReader::open(request("GET", url));
  // Failures are not reported as such: the caller gets the sizes read so far, here none, and its
  // check on the count fails.
  if (!reader || reader->head().status != 200) co_return sizes;
  if (reader->head().header("Content-Type") != "multipart/x-mixed-replace; boundary=BoundaryString") co_return sizes;
  // Pieces end at arbitrary points of the stream, so bytes of an unfinished part stay here until
  // the next read completes it.
  std::string buf;
  while (static_cast<int>(sizes.size()) < count) {
    auto piece = co_await reader->read_some(10s);
    // Stops on a read error, including the 10 s timeout, and on the empty value that marks the end
    // of the stream.
    if (!piece || !*piece) break;
    buf += **piece;
    // One piece may complete several parts, so whole parts are taken out until the remainder is
    // too short.
    for (;;) {
      auto head_end = buf.find("\r\n\r\n");
      // Each part has to begin exactly at the start of the buffer with these headers in this
      // order. While the headers are still incomplete, the loop breaks off and waits for more
      // bytes.
      if (!buf.starts_with("--BoundaryString\r\nContent-Type: image/jpeg\r\nContent-Length: ") || head_end == std::string::npos) break;
      // "Length: " is 8 characters long, so parsing starts at the first digit; stoul stops at the
      // carriage return.
      auto len = std::stoul(buf.substr(buf.find("Length: ") + 8));
      // A whole part is the header, the 4 bytes of the blank line, len bytes of JPEG and the 2
      // bytes of the closing line break.
      if (buf.size() < head_end + 4 + len + 2) break;
      std::string jpeg = buf.substr(head_end + 4, len);
      // Removing the closing line break as well puts the next boundary at position 0, where the
      // check above expects it.
      buf.erase(0, head_end + 4 + len + 2);
      // Frame size from the JPEG's start-of-frame marker.
      for (std::size_t i = 2; i + 8 < jpeg.size();) {
        auto marker = static_cast<unsigned char>(jpeg[i + 1]);
        auto seg = (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
        // Baseline and extended sequential frames. The header holds marker (2 bytes), length (2),
        // precision (1), height (2) and width (2), so the height starts at i + 5 and the width at
        // i + 7.
        if (marker == 0xC0 || marker == 0xC1) {
          unsigned h = (static_cast<unsigned char>(jpeg[i + 5]) << 8) | static_cast<unsigned char>(jpeg[i + 6]);
          unsigned w = (static_cast<unsigned char>(jpeg[i + 7]) << 8) | static_cast<unsigned char>(jpeg[i + 8]);
          sizes.emplace_back(w, h);
          break;
        }
        // The segment length includes its own two bytes but not the marker's two, hence the 2. A
        // segment of length 16 at offset 2 leads to offset 20.
        i += 2 + seg;
      }
    }
  }
  reader->close();
  co_return sizes;
}

TEST_F(Agent, StreamFollowsSettingsServesSeveralClientsAndEndsWithTheForward) {
  auto u = sim->add_phone(spec("V", "17.2"));  // 390 × 844 points at scale 3
  auto p = bring_up(u);
  std::string stream = "http://127.0.0.1:" + std::to_string(p.stream) + "/screenshot?rand=12345";
  std::string settings = p.base() + "/session/" + p.sid + "/appium/settings";
  // The scaling factor is a percentage of the pixel size, and the frame sizes expected below
  // follow from it.
  ASSERT_EQ(http(request("POST", settings, R"({"settings":{"mjpegServerFramerate":20,"mjpegServerScreenshotQuality":40,"mjpegScalingFactor":10}})"))->status, 200u);
  // Both readers are started before either is waited for, so two clients share the stream at the
  // same time.
  auto first = asio::co_spawn(pool.executor(), read_frames(stream, 3), asio::use_future);
  auto second = asio::co_spawn(pool.executor(), read_frames(stream, 3), asio::use_future);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  auto a = first.get(), b = second.get();
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  // The full screen is 1170 × 2532 pixels. Ten percent is 117 × 253.2, rounded to 117 × 253.
  EXPECT_EQ(a[0], (std::pair<unsigned, unsigned>{117, 253}));
  EXPECT_EQ(b[2], (std::pair<unsigned, unsigned>{117, 253}));
  // Frames are encoded once per tick, not once per client.
  auto encoded = sim->phone(u)->frames_encoded;
  EXPECT_LT(encoded, 6u + 3u);

  ASSERT_EQ(http(request("POST", settings, R"({"settings":{"mjpegScalingFactor":7.58}})"))->status, 200u);
  auto later = vantrel_test::run_blocking(pool.executor(), read_frames(stream, 2));
  ASSERT_EQ(later.size(), 2u);
  // 7.58 percent of 1170 × 2532 is 88.7 × 191.9, rounded to 89 × 192. Only the second frame is
  // checked, so a first one still at the old scale would not fail the test.
  EXPECT_EQ(later[1], (std::pair<unsigned, unsigned>{89, 192}));

  // Turned landscape from the control port, the frames lie on their side.
  auto turned = json::parse(phone_sim::run_control_command(*sim, R"({"cmd":"set_phone","udid":"V","landscape":true})"));
  ASSERT_TRUE(turned["ok"].get<bool>());
  auto wide = vantrel_test::run_blocking(pool.executor(), read_frames(stream, 2));
  ASSERT_EQ(wide.size(), 2u);
  // The same size with the sides swapped; again only the second frame counts.
  EXPECT_EQ(wide[1], (std::pair<unsigned, unsigned>{192, 89}));
  EXPECT_TRUE(sim->phone(u)->landscape);

  // Deleting the forwards ends a live stream.
  auto live = asio::co_spawn(pool.executor(), read_frames(stream, 1000000), asio::use_future);
  // Waits until this reader is the one connected client. Without the wait the forwards could be
  // deleted before it connects, and no live stream would be cut.
  ASSERT_TRUE(eventually([&] { return sim->phone(u)->stream_clients == 1; }));
  EXPECT_EQ(line("FORWARD, DELETE_UDID, V\n"), "OKAY");
  ASSERT_EQ(live.wait_for(20s), std::future_status::ready);
  EXPECT_LT(live.get().size(), 1000000u);
  EXPECT_TRUE(sim->phone(u)->forwards.empty());
}

}  // namespace

namespace {

// A viewer reads a frame's number from the strip's block centres alone: white guard, the low
// bits from the highest, black guard; at sizes whose width does not divide into the blocks too.
TEST(FrameMark, BlocksCarryTheFramesNumber) {
  using phone_sim::Core;
  // Zero leaves all the number's blocks black, 1 lights only the lowest bit, 0xA5 mixes them, and
  // 0x1FF no longer fits: only its low eight bits, 0xFF, can be read back.
  struct Case {
    std::uint64_t counter;
    unsigned width, height;
  } cases[] = {{0, 200, 432}, {1, 89, 192}, {0xA5, 243, 432}, {0x1FF, 426, 920}};
  for (const auto& c : cases) {
    phone_sim::ScreenView view;
    view.udid = "00008110-0000000000000001";
    view.name = "Phone 01";
    view.counter = c.counter;
    view.frame_mark = true;
    auto canvas = Core::draw_screen(view, c.width, c.height);
    // Samples the single pixel at the centre of a block. The half block is added before scaling to
    // the width, so the sample stays near the middle even where block edges fall between pixels.
    auto lit = [&](int block) {
      int x = static_cast<int>((block + 0.5) * c.width / Core::kFrameMarkBlocks);
      int y = static_cast<int>(c.height / Core::kFrameMarkStripDivisor / 2);
      // Pixels are stored row by row with three bytes each.
      auto at = (static_cast<std::size_t>(y) * c.width + static_cast<std::size_t>(x)) * 3;
      const auto& px = canvas.pixels();
      int sum = px[at] + px[at + 1] + px[at + 2];
      // 765 is 3 × 255, pure white. A sum between black and white would mean that the centre is
      // blended or painted over, and a viewer could not decide the bit.
      EXPECT_TRUE(sum == 0 || sum == 765) << "block " << block << " of frame " << c.counter;
      return sum == 765;
    };
    EXPECT_TRUE(lit(0));
    EXPECT_FALSE(lit(Core::kFrameMarkBlocks - 1));
    std::uint64_t read = 0;
    // The highest bit comes first, so each step shifts the earlier ones up. For 0xA5 the value
    // grows 1, 2, 5, 10, 20, 41, 82, 165.
    for (int b = 1; b <= Core::kFrameMarkBits; ++b) read = (read << 1) | (lit(b) ? 1u : 0u);
    EXPECT_EQ(read, c.counter & 0xFF) << c.width << " x " << c.height;
  }
  phone_sim::ScreenView plain;
  plain.udid = "00008110-0000000000000001";
  auto unmarked = Core::draw_screen(plain, 200, 432);
  // Without the mark the top left corner is not pure white; the white guard block would make it
  // so.
  EXPECT_NE(unmarked.pixels()[0] + unmarked.pixels()[1] + unmarked.pixels()[2], 765);
}

TEST_F(Agent, LookupServiceAnswersIconsOfInstalledApps) {
  sim->add_phone(spec("L"));
  // The lookup service has a port of its own, so no forward, launch or session is needed; adding
  // the phone is enough.
  std::string base = "http://127.0.0.1:" + std::to_string(sim->lookup_port());
  auto found = http(request("GET", base + "/lookup?bundleId=com.example.notes"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 200u);
  auto icon_url = json::parse(found->body)["results"][0]["artworkUrl60"].get<std::string>();
  EXPECT_EQ(icon_url, base + "/icon/com.example.notes.png");
  auto icon = http(request("GET", icon_url));
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->header("Content-Type"), "image/png");
  // The first byte of a PNG signature is not a letter; the name follows at position 1.
  EXPECT_EQ(icon->body.substr(1, 3), "PNG");

  auto unknown = http(request("GET", base + "/lookup?bundleId=com.nobody.app"));
  ASSERT_TRUE(unknown);
  // An app nobody has installed gives an empty result list that still parses as JSON.
  EXPECT_EQ(json::parse(unknown->body)["results"], json::array());

  AgentFault missing;
  missing.status = 404;
  missing.body = "not here";
  missing.times = 1;
  // The name "lookup" takes the place of a udid and points the fault at this service. It is used
  // up by the first request below, and the second is answered normally.
  sim->set_agent_fault("lookup", "/lookup", missing);
  EXPECT_EQ(http(request("GET", base + "/lookup?bundleId=com.example.notes"))->status, 404u);
  EXPECT_EQ(http(request("GET", base + "/lookup?bundleId=com.example.notes"))->status, 200u);
}

}  // namespace
