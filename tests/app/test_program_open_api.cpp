// The Open API in the running program, reached as users reach it: the page (here through the
// browser face) calls open_api_ws_connect, after which a script on the Open API port gets its
// answers (the phones' apps among them), the page's own origin may announce itself, and a web page
// of another origin is refused. In the program's own window, the page opens its bridge by itself and
// answers scripts.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>

#include <nlohmann/json.hpp>

#include "net/websocket.hpp"
#include "program_fixture.hpp"
#include "support/raw_ws.hpp"
#include "utils/runtime.hpp"

namespace {

using namespace vantrel_test;
namespace net = vantrel_iphone_lib::net;
using nlohmann::json;

TEST(ProgramOpenApi, ThePageStartsItAndAScriptGetsItsAnswer) {
  HelperNameLock lock;
  Installation install;
  const auto face_port = free_local_port();
  const auto open_api_port = free_local_port();
  install.env["VANTREL_FACE"] = "browser";
  install.env["VANTREL_BROWSER_PORT"] = std::to_string(face_port);
  install.env["VANTREL_OPEN_API_PORT"] = std::to_string(open_api_port);
  auto program = install.start();

  // The face's address with its token, as start-up logs it.
  std::smatch found;
  std::string log;
  static const std::regex kPageUrl(R"(the page is at http://127\.0\.0\.1:[0-9]+/\?token=([0-9A-Za-z_-]+))");
  ASSERT_TRUE(eventually([&] { return std::regex_search(log = install.log(), found, kPageUrl); }, 120s))
      << program.standard_error();
  const std::string token = found[1];
  const std::string page_origin = "http://127.0.0.1:" + std::to_string(face_port);

  // Nothing listens on the Open API port until the page asks.
  EXPECT_THROW(RawWs::open(open_api_port), std::runtime_error);

  vantrel_iphone_lib::runtime::ThreadPoolContext pool;
  pool.start(2);
  net::WsClientOptions options;
  options.headers.emplace_back("Origin", page_origin);
  auto page = run_blocking(
      pool.executor(),
      net::ws_connect("ws://127.0.0.1:" + std::to_string(face_port) + "/__vantrel/ws?token=" + token, options), 60s);
  ASSERT_TRUE(page) << page.error().message;
  auto invoke = [&](int id, std::string_view command) {
    json reply;
    const auto request = json{{"kind", "invoke"}, {"id", id}, {"cmd", command}, {"args", json::object()}}.dump();
    if (!run_blocking(pool.executor(), (*page)->write_text(request))) return reply;
    for (;;) {  // events may come first
      auto message = run_blocking(pool.executor(), (*page)->read(), 60s);
      if (!message || !*message) return reply;
      reply = json::parse((*message)->data);
      if (reply["kind"] == "reply" && reply["id"] == id) return reply;
    }
  };
  EXPECT_EQ(invoke(1, "open_api_ws_connect"), json::parse(R"({"kind":"reply","id":1,"ok":true,"value":null})"));
  // The page's bridge learns where to dial from the program: the port the environment gave.
  EXPECT_EQ(invoke(2, "get_open_api_port"),
            (json{{"kind", "reply"}, {"id", 2}, {"ok", true}, {"value", open_api_port}}));

  auto script = RawWs::connect(open_api_port);
  script->send_text(R"({"action":"nosuch"})");
  EXPECT_EQ(script->read_text(), R"({"code":10001,"message":"无效的action","data":null})");

  // "applist" lists the apps of phone-sim's two phones, once the helper is up.
  json apps;
  EXPECT_TRUE(eventually(
      [&] {
        script->send_text(R"({"action":"applist","devices":"all"})");
        apps = json::parse(script->read_text().value_or("null"));
        return apps.is_object() && apps["data"].size() == 2;
      },
      60s))
      << apps.dump();
  for (const auto& [serial, list] : apps["data"].items()) {
    EXPECT_FALSE(list.empty()) << serial;
    EXPECT_TRUE(list[0].contains("bundle_id")) << serial;
  }

  auto own = RawWs::connect(open_api_port, page_origin);
  own->send_text(R"({"action":"web_conn_request","devices":"all"})");
  EXPECT_EQ(own->read_text(), R"({"code":10000,"message":"通道已开启","data":null})");

  auto foreign = RawWs::open(open_api_port);
  EXPECT_EQ(foreign->handshake("http://elsewhere.example"), 403);

  pool.stop();
  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait(), 0) << program.standard_error();
}

// The window's web engine loads the page from the program's own origin; its bridge dials the port
// the program names without any help, and a script's "list" is answered by the page with the phones
// it shows.
TEST(ProgramOpenApi, TheWindowsPageAnswersScriptsThroughItsOwnBridge) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test script runs Xvfb)";
  HelperNameLock lock;
  Installation install;
  const auto open_api_port = free_local_port();
  install.env["VANTREL_OPEN_API_PORT"] = std::to_string(open_api_port);
  auto program = install.start();

  json list;
  std::unique_ptr<RawWs> script;
  EXPECT_TRUE(eventually(
      [&] {
        try {
          if (!script) script = RawWs::connect(open_api_port);
        } catch (const std::runtime_error&) {
          return false;  // the page has not asked for the listener yet
        }
        if (!script->send_text(R"({"action":"list","devices":"all"})")) {
          script.reset();
          return false;
        }
        list = json::parse(script->read_text().value_or("null"));
        return list.is_object() && list["code"] == 10000 && list["data"].size() == 2;
      },
      180s))
      << list.dump() << program.standard_error() << install.log();
  for (const auto& phone : list["data"]) EXPECT_TRUE(phone.contains("serial")) << phone.dump();
  EXPECT_TRUE(program.running());
}

}  // namespace
