// The client center against the simulated helper and a real WebSocket client in the page's
// role: frame texts and their filter, the reconciliation's events and starts, and the page
// connection end to end (announcements, key events, one connection at a time, the restart of
// every phone when it closes, the Origin check).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>

#include <boost/asio/use_future.hpp>

#include "apple/client/offline.hpp"
#include "apple/client_center/client_center.hpp"
#include "apple/client_center/reconcile.hpp"
#include "apple/client_center/start_iphone.hpp"
#include "device_link_fixture.hpp"
#include "net/websocket.hpp"
#include "shell/app_handle.hpp"
#include "store/client.hpp"
#include "store/emits.hpp"
#include "store/other.hpp"
#include "support/log_capture.hpp"

using namespace device_link_test;
namespace client = vantrel_iphone_lib::apple::client;
namespace cc = vantrel_iphone_lib::apple::client_center;
namespace store = vantrel_iphone_lib::store;
namespace net = vantrel_iphone_lib::net;
namespace shell = vantrel_iphone_lib::shell;
using vantrel_iphone_lib::Result;

namespace {

// Stands in for the shell's event emitter: keeps what reaches the page.
class PageEvents : public shell::EventEmitter {
 public:
  Result<> emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(name) + " " + payload);
    return {};
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A listener bound on 127.0.0.1 the way start-up holds one, handed over by its native handle.
int bound_listener() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.release();
}

class ClientCenterTest : public DeviceLinkTest {
 protected:
  void SetUp() override {
    DeviceLinkTest::SetUp();
    client::OfflineSettings offline;
    offline.watch_period = 30ms;
    client::set_offline_settings(offline);
    cc::CenterSettings center;
    center.reconcile_period = 100ms;
    center.bind_retry = 50ms;
    cc::set_center_settings(center);
    static auto page = std::make_shared<PageEvents>();
    events = page;
    run(store::emits::init(events));
    events->take();
  }
  void TearDown() override {
    if (center) center->stop();
    // Phones still stored go offline, so that their watchers end with the test.
    for (const auto& serial : run(store::client::lookup()))
      if (auto record = run(store::client::query(serial)))
        run(client::offline_notify("test over", record, center ? center->frame_sender() : nullptr));
    client::set_offline_settings({});
    cc::set_center_settings({});
    cc::set_start_settings({});
    DeviceLinkTest::TearDown();
  }

  void start_center(bool reconcile, std::vector<std::string> origins = {}, bool own_listener = true) {
    cc::StartOptions options;
    if (own_listener) options.listening_socket = bound_listener();
    options.allowed_origins = std::move(origins);
    options.watchdog = false;
    options.reconcile = reconcile;
    center = cc::start(std::move(options), pool.executor());
    if (own_listener) {
      ASSERT_TRUE(center->port());
    }
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(*center->port()) + "/"; }

  Result<std::shared_ptr<net::WebSocket>> connect(std::optional<std::string> origin = std::nullopt) {
    net::WsClientOptions options;
    if (origin) options.headers.emplace_back("Origin", *origin);
    return run(net::ws_connect(url(), options));
  }

  // Reads text frames until `done` holds for what was read; fails the test after a while.
  std::vector<std::string> read_until(const std::shared_ptr<net::WebSocket>& ws,
                                      std::function<bool(const std::vector<std::string>&)> done) {
    std::vector<std::string> texts;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!done(texts)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "frames so far: " << texts.size();
        break;
      }
      auto message = run(ws->read());
      if (!message || !*message) {
        ADD_FAILURE() << "the connection ended";
        break;
      }
      EXPECT_TRUE((*message)->text);
      texts.push_back((*message)->data);
    }
    return texts;
  }

  static bool has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  std::string stream_frame(const std::string& serial, const std::string& name) {
    auto record = run(store::client::query(serial));
    if (!record) return "(not stored)";
    return fmt::format(R"({{"width":88,"height":192,"serial":"{0}","serial_num":"{0}","model":"{1}","loading":0}}&&)",
                       serial, name) +
           cc::stream_address(record->mjpeg_port.load());
  }
  static std::string loading_frame(const std::string& serial) {
    return fmt::format(R"({{"width":0,"height":0,"serial":"{0}","serial_num":"{0}","model":"","loading":1}}&&)", serial);
  }
  static std::string gone_frame(const std::string& serial) {
    return fmt::format(R"({{"width":0,"height":0,"serial":"{0}","serial_num":"{0}","model":"","loading":0}}&&)", serial);
  }

  std::string key_event(const std::string& serial, std::vector<int> bytes) {
    nlohmann::json e = {{"code", 0},     {"serial", serial}, {"size_scale", 0}, {"bit_rate", 0}, {"screen_model", 0},
                        {"fps_model", 0}, {"delay", 0},      {"screen_off", 2}, {"event", bytes}};
    return e.dump();
  }
  static std::vector<int> key_down(int code) { return {0, 0, 0, 0, 0, code, 0, 0, 0, 0, 0, 0, 0, 0}; }

  std::shared_ptr<PageEvents> events;
  std::shared_ptr<cc::ClientCenter> center;
};

}  // namespace

TEST(FrameText, ExactTextsAndTheWritersFilter) {
  EXPECT_EQ(cc::frame_text(cc::Payload::stream("S1", "My \"phone\"", "http://127.0.0.1:5000/screenshot?rand=12345", 88,
                                               192, 7)),
            R"({"width":88,"height":192,"serial":"S1","serial_num":"S1","model":"My \"phone\"","loading":0}&&http://127.0.0.1:5000/screenshot?rand=12345)");
  EXPECT_EQ(cc::frame_text(cc::Payload::gone("S1", 0)),
            R"({"width":0,"height":0,"serial":"S1","serial_num":"S1","model":"","loading":0}&&)");
  EXPECT_EQ(cc::frame_text(cc::Payload::stream("S1", "bad \xff name", "", 1, 2, 0)),
            R"({"width":1,"height":2,"serial":"S1","serial_num":"S1","model":"bad )" "\xEF\xBF\xBD" R"( name","loading":0}&&)");

  struct Case {
    cc::Payload payload;
    bool stored;
    bool sent;
  };
  const Case cases[] = {
      {cc::Payload::heartbeat(), false, false},
      {cc::Payload::heartbeat(), true, false},
      {cc::Payload::preparing("S", 0), true, true},
      {cc::Payload::preparing("S", 0), false, false},
      {cc::Payload::stream("S", "n", "u", 88, 192, 0), false, false},
      {cc::Payload::stream("S", "n", "u", 88, 192, 0), true, true},
      {cc::Payload::gone("S", 0), false, true},
      {cc::Payload::stream("S", "n", "u", 0, 192, 0), false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cc::frame_passes(c.payload, c.stored), c.sent) << c.payload.fmt() << " stored " << c.stored;
}

TEST_F(ClientCenterTest, ReconciliationEventsCountsAndStarts) {
  vantrel_test::LogCapture log;
  // The watchers check once and then keep out of the way of the LIST replies set up below.
  client::OfflineSettings offline;
  offline.watch_period = std::chrono::hours(1);
  client::set_offline_settings(offline);
  start_center(false);
  phone_sim::PhoneSpec a, b;
  a.udid = "REC-A";
  b.udid = "REC-B";
  sim->add_phone(a);
  sim->add_phone(b);

  // First pass: nothing remembered, so nothing has gone; every phone is started.
  ASSERT_TRUE(run(cc::reconcile_pass(*center)));
  ASSERT_TRUE(vantrel_test::eventually([&] { return run(store::client::lookup()).size() >= 2; }));
  ASSERT_TRUE(vantrel_test::eventually([&] { return center->starts_in_flight().empty(); }));
  auto emitted = [&] {
    // The event store emits in order; a marker tells when everything before it is through.
    run(store::emits::send("marker@@"));
    std::vector<std::string> got;
    EXPECT_TRUE(vantrel_test::eventually([&] {
      for (auto& e : events->take()) got.push_back(std::move(e));
      return !got.empty() && got.back() == "marker \"\"";
    }));
    got.pop_back();
    return got;
  };
  EXPECT_EQ(emitted(), std::vector<std::string>{R"(client_message {"code":0,"str_content":"","num_content":2})"});

  // A new phone listed twice: both lines count, one start. A stored phone costs no helper line.
  sim->clear_records();
  phone_sim::LineFault twice;
  twice.kind = phone_sim::LineFault::Kind::raw;
  twice.text = "LISTREC-A\nREC-C\nREC-B\nREC-C\n";
  twice.times = 1;
  sim->set_line_fault("LIST", twice);
  phone_sim::PhoneSpec c;
  c.udid = "REC-C";
  sim->add_phone(c);
  ASSERT_TRUE(run(cc::reconcile_pass(*center)));
  EXPECT_EQ(emitted(), std::vector<std::string>{R"(client_message {"code":0,"str_content":"","num_content":4})"});
  ASSERT_TRUE(vantrel_test::eventually([&] { return run(store::client::wait_reply("REC-C")); }));
  ASSERT_TRUE(vantrel_test::eventually([&] { return center->starts_in_flight().empty(); }));
  std::size_t images = 0, launches = 0;
  for (const auto& r : sim->helper_lines()) {
    images += r.line.starts_with("IMAGE");
    launches += r.line.starts_with("APP, LAUNCH");
  }
  EXPECT_EQ(images, 1u);
  EXPECT_EQ(launches, 1u);

  // A phone unplugged: the next pass names it, in both members, before the new count.
  ASSERT_TRUE(sim->remove_phone("REC-B"));
  ASSERT_TRUE(run(cc::reconcile_pass(*center)));
  EXPECT_EQ(emitted(), (std::vector<std::string>{R"(remove_device_serial "{\"ip\":\"REC-B\",\"serial\":\"REC-B\"}")",
                                                 R"(client_message {"code":0,"str_content":"","num_content":2})"}));

  // The helper not reachable: the pass fails after its log line and changes nothing.
  ASSERT_TRUE(sim->set_helper_listening(false));
  auto failed = run(cc::reconcile_pass(*center));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(log.contains(failed.error().message + " start_iphone tethra 报错:", "vantrel_iphone_lib::apple::client_center"));
  EXPECT_TRUE(emitted().empty());
  EXPECT_EQ(run(store::client::get_helper_list()).value_or(std::vector<std::string>{}).size(), 2u);
}

TEST_F(ClientCenterTest, ASlowStartHoldsUpNeitherThePassNorOtherPhones) {
  vantrel_test::LogCapture log;
  cc::StartSettings slow;
  slow.session_timeout = 30s;
  cc::set_start_settings(slow);
  start_center(false);
  phone_sim::PhoneSpec stuck, quick;
  stuck.udid = "SLOW-STUCK";
  stuck.boot_delay = std::chrono::hours(1);  // its agent never answers
  quick.udid = "SLOW-QUICK";
  sim->add_phone(stuck);
  sim->add_phone(quick);

  ASSERT_TRUE(run(cc::reconcile_pass(*center), 5s));
  ASSERT_TRUE(vantrel_test::eventually([&] { return run(store::client::lookup()).size() >= 2; }));
  ASSERT_TRUE(vantrel_test::eventually([&] {
    return center->starts_in_flight() == std::vector<std::string>{"SLOW-STUCK"};
  }));
  // The next passes find its start under way and leave it be.
  ASSERT_TRUE(run(cc::reconcile_pass(*center), 5s));
  ASSERT_TRUE(run(cc::reconcile_pass(*center), 5s));
  std::size_t launches = 0;
  for (const auto& r : sim->helper_lines()) launches += r.line.starts_with("APP, LAUNCH_EXIST_TUNNEL, SLOW-STUCK");
  EXPECT_EQ(launches, 1u);

  // A start that fails is logged when it ends.
  phone_sim::PhoneSpec bad;
  bad.udid = "SLOW-BAD";
  sim->add_phone(bad);
  phone_sim::LineFault fault;
  fault.text = "launch refused";
  sim->set_line_fault("APP, LAUNCH_EXIST_TUNNEL", fault);
  ASSERT_TRUE(run(cc::reconcile_pass(*center), 5s));
  EXPECT_TRUE(log.wait_for("SLOW-BAD start_iphone 执行报错: launch refused"));
}

TEST_F(ClientCenterTest, PageConnectionEndToEnd) {
  start_center(true, {"app://localhost"});
  phone_sim::PhoneSpec a, b;
  a.udid = "E2E-A";
  a.name = "Phone A";
  b.udid = "E2E-B";
  b.name = "Phone B";
  sim->add_phone(a);
  sim->add_phone(b);

  auto refused = connect("http://elsewhere.example");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "websocket handshake refused: 403");

  auto page = connect("app://localhost");
  ASSERT_TRUE(page) << page.error().message;
  auto ws = *page;
  auto texts = read_until(ws, [&](const auto& t) {
    return has(t, stream_frame("E2E-A", "Phone A")) && has(t, stream_frame("E2E-B", "Phone B"));
  });
  for (const auto* serial : {"E2E-A", "E2E-B"}) {
    auto loading = std::find(texts.begin(), texts.end(), loading_frame(serial));
    ASSERT_NE(loading, texts.end()) << serial;
    EXPECT_LT(loading - texts.begin(), std::find(texts.begin(), texts.end(), stream_frame(serial, serial == std::string("E2E-A") ? "Phone A" : "Phone B")) - texts.begin());
  }
  for (const auto& t : texts) EXPECT_FALSE(t.starts_with(R"({"width":0,"height":0,"serial":"")")) << "a heartbeat";

  // Key events become agent requests; malformed and binary frames are dropped, the rest goes on.
  EXPECT_TRUE(run(ws->write_text("not a key event")));
  EXPECT_TRUE(run(ws->write_binary(key_event("E2E-A", key_down(30)))));  // "b"
  EXPECT_TRUE(run(ws->write_text(key_event("E2E-UNKNOWN", key_down(31)))));
  EXPECT_TRUE(run(ws->write_text(key_event("E2E-A", key_down(31)))));  // "c"
  EXPECT_TRUE(run(ws->write_text(key_event("E2E-B", key_down(3)))));   // home
  ASSERT_TRUE(vantrel_test::eventually([&] { return sim->phone("E2E-A")->typed == "c"; }));
  ASSERT_TRUE(vantrel_test::eventually([&] { return sim->phone("E2E-B")->buttons == std::vector<std::string>{"home"}; }));

  // A second page waits for its handshake until the first has gone.
  auto second = asio::co_spawn(pool.executor(), net::ws_connect(url()), asio::use_future);
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  auto old_a = run(store::client::query("E2E-A"));
  EXPECT_TRUE(run(ws->close()));
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  auto next = second.get();
  ASSERT_TRUE(next) << next.error().message;

  // Every phone was closed: each goes offline and comes back with fresh announcements.
  auto fresh = read_until(*next, [&](const auto& t) {
    auto now_a = run(store::client::query("E2E-A"));
    return has(t, gone_frame("E2E-A")) && has(t, gone_frame("E2E-B")) && now_a && now_a != old_a &&
           has(t, stream_frame("E2E-A", "Phone A")) && has(t, stream_frame("E2E-B", "Phone B"));
  });
  EXPECT_TRUE(old_a->closed.load());
  EXPECT_LT(std::find(fresh.begin(), fresh.end(), gone_frame("E2E-A")) - fresh.begin(),
            std::find(fresh.begin(), fresh.end(), loading_frame("E2E-A")) - fresh.begin());
}

TEST_F(ClientCenterTest, ServesTheKeptListenerOrBindsThePortOnceItIsFree) {
  // Start-up left its listener in the settings store: that is the one served.
  int kept = bound_listener();
  auto kept_port = [](int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }(kept);
  ASSERT_TRUE(run(store::other::set_ws_listener(store::other::WsListener(kept))));
  start_center(false, {}, false);
  ASSERT_TRUE(vantrel_test::eventually([&] { return center->port() == kept_port; }));
  EXPECT_TRUE(connect());
  center->stop();

  // No listener kept and the port taken: the failure is logged, the phones start all the same,
  // and the server comes up once the port is free.
  vantrel_test::LogCapture log;
  asio::io_context io;
  auto holder = std::make_unique<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  auto taken = holder->local_endpoint().port();
  ASSERT_TRUE(run(store::other::set_ws_port(taken)));
  phone_sim::PhoneSpec spec;
  spec.udid = "BIND-A";
  sim->add_phone(spec);
  start_center(true, {}, false);
  ASSERT_TRUE(log.wait_for("client_center websocket绑定端口失败:", 5s, "vantrel_iphone_lib::apple::client_center"));
  ASSERT_TRUE(vantrel_test::eventually([&] { return run(store::client::wait_reply("BIND-A")); }));
  EXPECT_FALSE(center->port());
  holder.reset();
  ASSERT_TRUE(vantrel_test::eventually([&] { return center->port() == taken; }));
  EXPECT_TRUE(connect());
}

// A phone unplugged and plugged back between two looks of its watcher is listed again, but the
// helper ended its forwards with the unplug: the page must be told it went, then get a new stream.
TEST_F(ClientCenterTest, APhoneRepluggedBetweenTwoWatchesIsAnnouncedAgain) {
  // The watcher's pauses can be held, so that the unplug falls between two of its looks for sure.
  struct Gate {
    std::mutex mutex;
    bool held = false;
    int parked = 0;
  };
  auto gate = std::make_shared<Gate>();
  client::OfflineSettings offline;
  offline.watch_period = 30ms;
  offline.sleep = [gate](std::chrono::milliseconds d) -> asio::awaitable<void> {
    bool counted = false;
    for (;;) {
      {
        std::lock_guard lock(gate->mutex);
        if (!gate->held) {
          if (counted) --gate->parked;
          break;
        }
        if (!counted) ++gate->parked, counted = true;
      }
      co_await vantrel_iphone_lib::apple::real_sleep(5ms);
    }
    co_await vantrel_iphone_lib::apple::real_sleep(d);
  };
  client::set_offline_settings(offline);
  vantrel_test::LogCapture log("warn");
  start_center(true);
  phone_sim::PhoneSpec spec;
  spec.udid = "REPLUG-A";
  spec.name = "Phone R";
  sim->add_phone(spec);
  auto page = connect();
  ASSERT_TRUE(page) << page.error().message;
  read_until(*page, [&](const auto& t) { return has(t, stream_frame("REPLUG-A", "Phone R")); });
  auto old = run(store::client::query("REPLUG-A"));
  ASSERT_TRUE(old);

  {
    std::lock_guard lock(gate->mutex);
    gate->held = true;
  }
  ASSERT_TRUE(vantrel_test::eventually([&] {
    std::lock_guard lock(gate->mutex);
    return gate->parked > 0;
  }));
  ASSERT_TRUE(sim->replug("REPLUG-A"));
  // The old forward no longer listens once the simulated helper has closed it.
  ASSERT_TRUE(vantrel_test::eventually([&] {
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({asio::ip::make_address("127.0.0.1"), old->wda_port.load()}, ec);
    return ec == asio::error::connection_refused;
  }));
  {
    std::lock_guard lock(gate->mutex);
    gate->held = false;
  }

  auto texts = read_until(*page, [&](const auto& t) {
    auto now = run(store::client::query("REPLUG-A"));
    return has(t, gone_frame("REPLUG-A")) && now && now != old && has(t, stream_frame("REPLUG-A", "Phone R"));
  });
  EXPECT_TRUE(old->closed.load());
  EXPECT_TRUE(log.contains("offline_notify iphone设备成功下线：REPLUG-A, 类型：listener_offline_notify forward已断开: REPLUG-A",
                           "vantrel_iphone_lib::apple::client"));
  EXPECT_LT(std::find(texts.begin(), texts.end(), gone_frame("REPLUG-A")) - texts.begin(),
            std::find(texts.begin(), texts.end(), stream_frame("REPLUG-A", "Phone R")) - texts.begin());
}
