// The device link in the running program, started as users start it with phone-sim in the helper's
// role: a page-side WebSocket client on the port that start-up picked gets the helper's phones
// announced with their stream addresses, its key events reach the phones, a page of a foreign
// origin is refused, and the tray's "quit" still ends the program and the helper.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include <nlohmann/json.hpp>

#include "net/websocket.hpp"
#include "program_fixture.hpp"
#include "status_area.hpp"
#include "utils/runtime.hpp"

namespace {

using namespace vantrel_test;
namespace net = vantrel_iphone_lib::net;
using nlohmann::json;

// The WebSocket port that start-up logged ("分配的端口号是: <port>"); 0 while it is not there.
std::uint16_t logged_ws_port(const std::string& log) {
  static const std::regex line("分配的端口号是: ([0-9]+)");
  std::smatch m;
  return std::regex_search(log, m, line) ? static_cast<std::uint16_t>(std::stoi(m[1])) : 0;
}

std::string key_event(const std::string& serial, int code) {
  json event = {{"code", 0},      {"serial", serial}, {"size_scale", 0}, {"bit_rate", 0},
                {"screen_model", 0}, {"fps_model", 0}, {"delay", 0},      {"screen_off", 2},
                {"event", {0, 0, 0, 0, 0, code, 0, 0, 0, 0, 0, 0, 0, 0}}};
  return event.dump();
}

TEST(ProgramDeviceLink, PageGetsThePhonesAnnouncedDrivesThemAndQuitEndsEverything) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test script runs Xvfb)";
  HelperNameLock lock;
  Installation install;
  TempDir bus;
  StatusArea tray(bus.path());
  install.env["DBUS_SESSION_BUS_ADDRESS"] = tray.address();
  // The real page would hold the client center's one connection itself: the window opens an
  // address where nothing answers, and this test speaks from that page's origin in its place.
  const std::string page_origin = "http://127.0.0.1:" + std::to_string(free_local_port());
  install.env["VANTREL_DEV_URL"] = page_origin + "/";
  auto program = install.start();

  std::uint16_t port = 0;
  ASSERT_TRUE(eventually([&] { return (port = logged_ws_port(install.log())) != 0; }, 120s))
      << program.standard_error();
  json phones = json::parse(sim_control(install.control_port, R"({"cmd":"phones"})"), nullptr, false);
  ASSERT_TRUE(phones.contains("udids")) << phones;
  std::vector<std::string> serials = phones["udids"];
  ASSERT_EQ(serials.size(), 2u);

  vantrel_iphone_lib::runtime::ThreadPoolContext pool;
  pool.start(2);
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  auto connect = [&](const std::string& origin) {
    net::WsClientOptions options;
    options.headers.emplace_back("Origin", origin);
    return run_blocking(pool.executor(), net::ws_connect(url, options), 60s);
  };

  auto foreign = connect("http://elsewhere.example");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "websocket handshake refused: 403");

  auto page = connect(page_origin);
  ASSERT_TRUE(page) << page.error().message;
  auto ws = *page;

  // Each phone is announced with its size, its name and the address of its screen stream.
  std::map<std::string, json> announced;
  while (announced.size() < serials.size()) {
    auto message = run_blocking(pool.executor(), ws->read(), 120s);
    ASSERT_TRUE(message && *message) << "the connection ended; announced " << announced.size();
    ASSERT_TRUE((*message)->text);
    const std::string& text = (*message)->data;
    auto split = text.find("&&");
    ASSERT_NE(split, std::string::npos) << text;
    json frame = json::parse(text.substr(0, split));
    ASSERT_EQ(frame["serial_num"], frame["serial"]) << text;
    if (frame["loading"] == 1 || frame["width"] == 0) continue;
    EXPECT_GT(frame["height"].get<int>(), 0) << text;
    EXPECT_TRUE(std::regex_match(text.substr(split + 2), std::regex(R"(http://127\.0\.0\.1:[0-9]+/screenshot\?rand=12345)")))
        << text;
    announced[frame["serial"]] = frame;
  }
  for (const auto& serial : serials) EXPECT_TRUE(announced.contains(serial)) << serial;

  // A key event of the page becomes the phone's input.
  ASSERT_TRUE(run_blocking(pool.executor(), ws->write_text(key_event(serials[0], 31))));  // "c"
  EXPECT_TRUE(eventually([&] {
    json phone = json::parse(sim_control(install.control_port, R"({"cmd":"phone","udid":")" + serials[0] + "\"}"),
                             nullptr, false);
    return phone.contains("phone") && phone["phone"].value("typed", "") == "c";
  }, 30s));

  EXPECT_EQ(tray.click("退出"), "");
  EXPECT_EQ(program.wait(), 0) << program.standard_error();
  EXPECT_TRUE(eventually([&] { return !install.helper_running(); }, 20s));
  pool.stop();
}

}  // namespace
