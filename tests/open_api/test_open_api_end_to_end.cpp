// Scripts driving phones end to end in one process over real sockets: phone-sim's phones started
// by the device link (client center with its reconciliation), the program's Open API started
// through the command dispatcher, a page of the test's own that answers relays as the program's
// page does (and turns touches into control messages on the client center's socket), and
// scripts that connect without an Origin.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "app/dispatcher.hpp"
#include "apple/client/offline.hpp"
#include "apple/client_center/client_center.hpp"
#include "apple/client_center/start_iphone.hpp"
#include "apple/device_link_fixture.hpp"
#include "net/websocket.hpp"
#include "open_api/connection.hpp"
#include "open_api/records.hpp"
#include "shell/app_handle.hpp"
#include "store/client.hpp"
#include "store/emits.hpp"
#include "support/raw_ws.hpp"
#include "support/support.hpp"

using namespace device_link_test;
using namespace vantrel_iphone_lib;
namespace cc = apple::client_center;
namespace fs = std::filesystem;
using nlohmann::json;
using vantrel_test::RawWs;

namespace {

constexpr const char* kOrigin = "app://localhost";
const std::string kSuccess = R"({"code":10000,"message":"SUCCESS","data":null})";

class NoEvents : public shell::EventEmitter {
 public:
  Result<> emit(std::string_view, std::string) override { return {}; }
};

int bound_listener() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.release();
}

// The 32-byte touch control message the page builds for controlTouches.
std::vector<int> touch_message(int action, std::uint32_t x, std::uint32_t y, std::uint16_t w, std::uint16_t h) {
  std::vector<int> m = {2, action, 0x12, 0x34, 0x56, 0x78, 0x87, 0x65, 0x43, 0x21};
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) m.push_back(static_cast<int>((v >> (8 * i)) & 0xff));
  };
  put(x, 4);
  put(y, 4);
  put(w, 2);
  put(h, 2);
  bool up = action == 1;
  put(up ? 0 : 65535, 2);
  put(up ? 0 : 1, 4);
  put(up ? 0 : 1, 4);
  return m;
}

class OpenApiEndToEnd : public DeviceLinkTest {
 protected:
  void SetUp() override {
    DeviceLinkTest::SetUp();
    if (HasFatalFailure()) return;
    apple::client::OfflineSettings offline;
    offline.watch_period = 30ms;
    apple::client::set_offline_settings(offline);
    cc::CenterSettings center_settings;
    center_settings.reconcile_period = 100ms;
    cc::set_center_settings(center_settings);
    run(store::emits::init(std::make_shared<NoEvents>()));
    auto& shell_runtime = runtime::shell();
    if (!shell_runtime.running()) shell_runtime.start(2);

    for (int i = 0; i < 12; ++i) {
      phone_sim::PhoneSpec spec;
      spec.udid = fmt::format("E2E-{:02}", i);
      spec.version = i % 2 ? "16.4" : "17.2";
      serials.push_back(sim->add_phone(spec));
    }
    cc::StartOptions options;
    options.listening_socket = bound_listener();
    options.allowed_origins = {kOrigin};
    options.watchdog = false;
    options.reconcile = true;
    center = cc::start(std::move(options), pool.executor());
    ASSERT_TRUE(center->port());
    net::WsClientOptions ws_options;
    ws_options.headers.emplace_back("Origin", kOrigin);
    auto ws = run(net::ws_connect("ws://127.0.0.1:" + std::to_string(*center->port()) + "/", ws_options));
    ASSERT_TRUE(ws) << ws.error().message;
    center_ws = *ws;
    // Every phone is started once the store holds it with its agent session.
    ASSERT_TRUE(vantrel_test::eventually(
        [&] {
          for (const auto& s : serials) {
            auto record = run(store::client::query(s));
            if (!record || record->wda_port.load() == 0 || record->width.load() == 0) return false;
            auto sid = record->session_id.try_lock();
            if (!sid || (*sid)->empty()) return false;
          }
          return true;
        },
        60s));
    // The program's Open API on a free port, started as the page starts it.
    ::setenv(open_api::connection::kPortVariable, std::to_string(free_port()).c_str(), 1);
    auto& api = open_api::connection::program_open_api();
    api.set_page_origins({kOrigin});
    ASSERT_TRUE(call_command("open_api_ws_connect"));
    port = *api.port();
    start_page();
  }

  void TearDown() override {
    stop_page.store(true);
    if (page_thread.joinable()) page_thread.join();
    run(open_api::connection::program_open_api().stop_open_api_listener());
    if (center_ws) (void)run(center_ws->close());
    if (center) center->stop();
    for (const auto& serial : run(store::client::lookup()))
      if (auto record = run(store::client::query(serial)))
        run(apple::client::offline_notify("test over", record, center ? center->frame_sender() : nullptr));
    apple::client::set_offline_settings({});
    cc::set_center_settings({});
    DeviceLinkTest::TearDown();
  }

  // Calls a page command through the dispatcher; true when it answered with a value.
  bool call_command(std::string name) {
    auto done = std::make_shared<std::promise<bool>>();
    shell::Invoke call;
    call.command = std::move(name);
    call.args = std::make_shared<const json>(json::object());
    call.reply = shell::Reply([done](bool ok, std::string) { done->set_value(ok); });
    if (!app::invoke_handler(call)) return false;
    auto f = done->get_future();
    return f.wait_for(20s) == std::future_status::ready && f.get();
  }

  // The page: announces itself, then answers every record as the program's page does.
  void start_page() {
    page = RawWs::connect(port, kOrigin);
    page->send_text(R"({"action":"web_conn_request","devices":"all"})");
    ASSERT_EQ(page->read_text(), R"({"code":10000,"message":"通道已开启","data":null})");
    page_thread = std::thread([this] {
      while (!stop_page.load()) {
        auto frame = page->read(100ms);
        if (!frame) continue;
        auto record = open_api::parse_to_result(frame->payload);
        if (!record) continue;  // a select-devices frame
        answer(*record);
      }
    });
  }

  void answer(open_api::ToResult record) {
    auto& data = record.request.data;
    std::string key = data && data->contains("key") ? (*data)["key"].get<std::string>() : "";
    if (key == "openApi.controlTouches") {
      auto params = json::parse((*data)["params"].get<std::string>());
      int action = std::stoi(params[1].get<std::string>());
      double x = std::stod(params[2].get<std::string>()), y = std::stod(params[3].get<std::string>());
      std::string serials_text = params[0].get<std::string>();
      for (std::size_t at = 0; at <= serials_text.size();) {
        auto comma = std::min(serials_text.find(',', at), serials_text.size());
        auto serial = serials_text.substr(at, comma - at);
        at = comma + 1;
        auto rec = run(store::client::query(serial));
        if (!rec) continue;
        auto w = rec->width.load(), h = rec->height.load();
        json event = {{"code", 0},        {"serial", serial}, {"size_scale", 0}, {"bit_rate", 0},
                      {"screen_model", 0}, {"fps_model", 0},  {"delay", 0},      {"screen_off", 2},
                      {"event", touch_message(action, static_cast<std::uint32_t>(x / 100 * w),
                                              static_cast<std::uint32_t>(y / 100 * h), static_cast<std::uint16_t>(w),
                                              static_cast<std::uint16_t>(h))}};
        EXPECT_TRUE(run(center_ws->write_text(event.dump())));
      }
    }
    if (record.is_from) return;  // answered at once by the server
    if (key == "storage.tagsStore.allTags") return;  // this page never answers that one
    if (key == "storage.devicesStore.deviceList") {
      json list = json::array();
      for (const auto& s : serials) list.push_back({{"serial", s}, {"width", 390}, {"height", 844}, {"tag", "x"}});
      record.response.data = list;
    }
    page->send_text(open_api::to_json_text(record));
  }

  std::vector<std::string> serials;
  std::shared_ptr<cc::ClientCenter> center;
  std::shared_ptr<net::WebSocket> center_ws;
  std::uint16_t port = 0;
  std::unique_ptr<RawWs> page;
  std::thread page_thread;
  std::atomic<bool> stop_page{false};
};

TEST_F(OpenApiEndToEnd, ScriptsDriveThePhonesThroughTheProgramAndItsPage) {
  auto script = RawWs::connect(port);
  auto ask = [&](RawWs& ws, const std::string& text) {
    ws.send_text(text);
    return ws.read_text().value_or("<nothing>");
  };

  // A click at 50 % / 25 % becomes a tap at the phone's agent at that point.
  const auto& a = serials[0];
  EXPECT_EQ(ask(*script, R"({"action":"pointerevent","devices":")" + a + R"(","data":{"type":"10","x":"50","y":"25"}})"),
            kSuccess);
  ASSERT_TRUE(vantrel_test::eventually([&] { return !sim->phone(a)->gestures.empty(); }, 20s));
  auto tap = sim->phone(a)->gestures.front();
  EXPECT_EQ(tap.kind, "tap");
  ASSERT_FALSE(tap.points.empty());
  EXPECT_NEAR(tap.points[0].first, 195, 1);
  EXPECT_NEAR(tap.points[0].second, 211, 1);

  // The app lists of all twelve phones, one object.
  auto apps = json::parse(ask(*script, R"({"action":"applist","devices":"all"})"));
  EXPECT_EQ(apps["code"], 10000);
  ASSERT_EQ(apps["data"].size(), 12u);
  for (const auto& s : serials) EXPECT_FALSE(apps["data"][s].empty()) << s;

  // One PNG per phone in the folder.
  vantrel_test::TempDir dir;
  EXPECT_EQ(ask(*script, R"({"action":"screenfile","devices":"all","data":{"savePath":")" + dir.path().string() + R"("}})"),
            kSuccess);
  auto count = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) n += e.path().extension() == ".png";
    return n;
  };
  EXPECT_TRUE(vantrel_test::eventually([&] { return count() == 12; }, 30s)) << count();

  // A photo lands in the album of each phone named.
  auto photo = dir.path() / "photo.png";
  fs::copy_file(*fs::directory_iterator(dir.path()), photo);
  EXPECT_EQ(ask(*script, R"({"action":"uploadfile","devices":")" + serials[1] + "," + serials[2] +
                             R"(","data":{"fileType":1,"filePath":")" + photo.string() + R"("}})"),
            kSuccess);
  for (const auto* s : {&serials[1], &serials[2]})
    EXPECT_TRUE(vantrel_test::eventually([&] { return sim->phone(*s)->album.size() == 1; }, 20s)) << *s;
  EXPECT_EQ(sim->phone(serials[1])->album.front().kind, "photo");

  // "list" answers the page's list as device records; "LIST" passes it on unchanged.
  auto list = json::parse(ask(*script, R"({"action":"list"})"));
  ASSERT_EQ(list["data"].size(), 12u);
  EXPECT_EQ(list["data"][0].dump(),
            R"({"connectTime":0,"height":844,"hide":false,"intranetIp":"","mode":0,"model":"","name":"","onlySerial":"","serial":")" +
                serials[0] + R"(","sort":0,"sourceHeight":0,"sourceWidth":0,"width":390})");
  auto raw = json::parse(ask(*script, R"({"action":"LIST"})"));
  EXPECT_EQ(raw["data"][0], (json{{"serial", serials[0]}, {"width", 390}, {"height", 844}, {"tag", "x"}}));

  // A page that never answers holds only that script's reply: its later requests and other
  // scripts are answered.
  auto other = RawWs::connect(port);
  script->send_text(R"({"action":"gettags"})");
  EXPECT_EQ(ask(*other, R"({"action":"startapp","devices":"all"})"), kSuccess);
  EXPECT_EQ(ask(*script, R"({"action":"startapp","devices":"all"})"), kSuccess);
  EXPECT_FALSE(script->read_text(300ms));
}

}  // namespace
