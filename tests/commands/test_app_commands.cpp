// The app commands against the simulated helper (strict: a plain line to an iOS 17 phone, or a
// tunnel line to an older one, fails there) and the app lookup against the simulator's fake
// lookup service.
#include <fstream>

#include <gtest/gtest.h>

#include "apple/command/app.hpp"
#include "apple/command/app_lookup.hpp"
#include "apple/command/common.hpp"
#include "command_fixture.hpp"
#include "support/log_capture.hpp"

using namespace command_test;
namespace command = vantrel_iphone_lib::apple::command;
namespace tethra = vantrel_iphone_lib::apple::tethra;
using Kind = phone_sim::LineFault::Kind;

class AppCommands : public CommandTest {
 protected:
  phone_sim::SimOptions sim_options() override {
    phone_sim::SimOptions o;
    o.strict = true;
    return o;
  }
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(run(tethra::send_command(tethra::local_client(), "TUNNEL, START\n")));
  }

  // A package file the simulated helper can install: its first line names the app.
  std::string package(const std::string& bundle) {
    auto path = (pc.path() / (bundle + ".ipa")).string();
    std::ofstream(path) << bundle << ",Some App,1.0\n";
    return path;
  }

  std::optional<phone_sim::AppInfo> app_on(const std::string& udid, const std::string& bundle) {
    auto phone = sim->phone(udid);
    for (const auto& app : phone->apps)
      if (app.bundle_id == bundle) return app;
    return std::nullopt;
  }

  vantrel_test::TempDir pc;
};

TEST_F(AppCommands, LinesFollowTheVersionClassAndAnswerTheirSuccessValues) {
  struct Case {
    const char* version;
    const char* suffix;  // "" for the plain form
  };
  for (auto [version, suffix] : {Case{"14", ""}, Case{"16.7", ""}, Case{"16.7.10", ""}, Case{"17.0", "_TUNNEL"},
                                 Case{"18.1", "_TUNNEL"}}) {
    SCOPED_TRACE(version);
    auto udid = sim->add_phone(spec(std::string("v") + version, version));
    sim->clear_records();
    auto s = std::string(suffix);
    EXPECT_EQ(call("app_install", {{"serial", udid}, {"path", package("com.x.app")}})->value(), quoted("OK"));
    EXPECT_EQ(call("launch_app", {{"serial", udid}, {"package", "com.x.app"}})->value(), "null");
    EXPECT_TRUE(app_on(udid, "com.x.app").value_or(phone_sim::AppInfo{}).running);
    EXPECT_EQ(call("app_stop", {{"serial", udid}, {"activity", "com.x.app"}})->value(), "null");
    EXPECT_FALSE(app_on(udid, "com.x.app").value_or(phone_sim::AppInfo{}).running);
    EXPECT_EQ(call("app_uninstall", {{"serial", udid}, {"bundleId", "com.x.app"}})->value(), "1");
    EXPECT_FALSE(app_on(udid, "com.x.app"));

    std::vector<std::string> app_lines;
    for (const auto& r : sim->helper_lines()) app_lines.push_back(r.line);
    EXPECT_EQ(app_lines, (std::vector<std::string>{
                             "DEVICE, INFO, " + udid + "\n",
                             "APP, INSTALL" + s + ", " + udid + ", " + package("com.x.app") + "\n",
                             "DEVICE, INFO, " + udid + "\n",
                             "APP, LAUNCH" + s + ", " + udid + ", com.x.app\n",
                             "DEVICE, INFO, " + udid + "\n",
                             "APP, STOP" + s + ", " + udid + ", com.x.app\n",
                             "DEVICE, INFO, " + udid + "\n",
                             "APP, UNINSTALL" + s + ", " + udid + ", com.x.app\n",
                         }));
  }
}

TEST_F(AppCommands, FailedLinesAnswerTheirFailureValues) {
  auto udid = sim->add_phone(spec("fails", "17.2"));
  vantrel_test::LogCapture log;
  // The helper's reason is what the page shows for an installation.
  auto missing = (pc.path() / "missing.ipa").string();
  EXPECT_EQ(call("app_install", {{"serial", udid}, {"path", missing}})->value(),
            quoted("安装包不存在或无法读取: " + missing));
  EXPECT_EQ(call("app_uninstall", {{"serial", udid}, {"bundleId", "com.none"}})->value(), "0");
  EXPECT_EQ(call("launch_app", {{"serial", udid}, {"package", "com.none"}})->value(), "null");
  EXPECT_EQ(call("app_stop", {{"serial", udid}, {"activity", "com.none"}})->value(), "null");
  EXPECT_EQ(log.count("设备:fails运行app错误:", command::kLogTarget), 4u);
  EXPECT_TRUE(log.contains("设备:fails运行app错误:app not installed: com.none", command::kLogTarget));

  // launch_app writes its Debug line; app_stop writes none.
  EXPECT_TRUE(log.contains("设备fails, com.none, 启动应用", command::kLogTarget));
  EXPECT_TRUE(log.contains("设备fails, com.none, 卸载应用", command::kLogTarget));
  EXPECT_TRUE(log.contains(", 安装应用", command::kLogTarget));
  EXPECT_EQ(log.count("设备fails, com.none", command::kLogTarget), 2u);
}

TEST_F(AppCommands, AFailedVersionQueryIsAFailureAndSendsNoAppLine) {
  auto udid = sim->add_phone(spec("lost", "17.2"));
  auto odd = sim->add_phone(spec("odd", "16.4.1.2"));  // not a version once padded
  vantrel_test::LogCapture log;
  sim->set_line_fault("DEVICE, INFO", line_fault(Kind::fail, "phone went away", 4));
  EXPECT_EQ(call("app_install", {{"serial", udid}, {"path", package("com.y")}})->value(), quoted("phone went away"));
  EXPECT_EQ(call("app_uninstall", {{"serial", udid}, {"bundleId", "com.y"}})->value(), "0");
  EXPECT_EQ(call("launch_app", {{"serial", udid}, {"package", "com.y"}})->value(), "null");
  EXPECT_EQ(call("app_stop", {{"serial", udid}, {"activity", "com.y"}})->value(), "null");
  EXPECT_EQ(log.count("设备:lost运行app错误:phone went away", command::kLogTarget), 4u);

  EXPECT_EQ(call("app_uninstall", {{"serial", odd}, {"bundleId", "com.y"}})->value(), "0");
  EXPECT_EQ(log.count("设备:odd运行app错误:", command::kLogTarget), 1u);
  EXPECT_TRUE(lines_starting("APP").empty());
}

TEST_F(AppCommands, AppListIsCompactJsonInTheHelpersOrder) {
  auto udid = sim->add_phone(spec("apps"));
  sim->edit_phone(udid, [](phone_sim::PhoneSnapshot& s) {
    s.apps = {{"com.b", "Say \"hi\" \\ bye", "2.0", false}, {"com.a", "中文", "1.0 beta", false}};
  });
  vantrel_test::LogCapture log;
  auto list = call("get_apk_list", {{"serial", udid}});
  EXPECT_EQ(list->value(),
            quoted(R"([{"bundle_id":"com.b","app_name":"Say \"hi\" \\ bye","icon":"","version":"2.0"},)"
                   R"({"bundle_id":"com.a","app_name":"中文","icon":"","version":"1.0 beta"}])"));
  EXPECT_TRUE(log.contains("get json list: [{\"bundle_id\":\"com.b\"", command::kLogTarget));

  sim->edit_phone(udid, [](phone_sim::PhoneSnapshot& s) { s.apps.clear(); });
  EXPECT_EQ(call("get_apk_list", {{"serial", udid}})->value(), quoted("[]"));

  EXPECT_EQ(call("get_apk_list", {{"serial", "nobody"}})->value(), quoted(""));
  EXPECT_TRUE(log.contains("设备:nobody 查询app列表错误: device not found: nobody", command::kLogTarget));
  EXPECT_EQ(lines_starting("APP, LIST").size(), 3u);  // no version query, no tunnel form
}

class AppLookup : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    base = "http://127.0.0.1:" + std::to_string(sim->lookup_port());
    command::LookupSettings s;
    s.base_url = base;
    s.timeout = 10s;
    command::set_lookup_settings(s);
    auto udid = sim->add_phone(spec("icons"));
    sim->edit_phone(udid, [](phone_sim::PhoneSnapshot& s) {
      s.apps = {{"com.known", "Known", "1", false}, {"odd id&x=1/é", "Odd", "1", false}};
    });
  }
  void TearDown() override {
    command::set_lookup_settings(command::LookupSettings{});
    CommandTest::TearDown();
  }
  std::string icon(const std::string& bundle) {
    auto answer = call("get_apk_info", {{"serial", "anything"}, {"fileName", bundle}});
    EXPECT_TRUE(answer->ok());
    return json::parse(answer->value()).get<std::string>();
  }
  std::string base;
};

TEST_F(AppLookup, AnswersTheFirstResultsIcon) {
  EXPECT_EQ(icon("com.known"), base + "/icon/com.known.png");
  // The identifier goes percent-encoded, so it cannot add query keys of its own.
  EXPECT_EQ(icon("odd id&x=1/é"), base + "/icon/odd id&x=1/é.png");
  auto requests = sim->agent_requests("lookup");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/lookup?bundleId=com.known");
  EXPECT_EQ(requests[1].target, "/lookup?bundleId=odd%20id%26x%3D1%2F%C3%A9");
}

TEST_F(AppLookup, EveryOtherOutcomeAnswersTheEmptyText) {
  EXPECT_EQ(icon("com.unknown"), "");  // empty results
  const std::pair<unsigned, const char*> answers[] = {
      {404, R"({"errorMessage":"Invalid"})"},
      {500, ""},
      {200, "not json"},
      {200, R"({"resultCount":0})"},
      {200, R"({"results":{}})"},
      {200, R"({"results":[{"artworkUrl100":"x"}]})"},
      {200, R"({"results":[{"artworkUrl60":60}]})"},
      {200, R"({"results":["x"]})"},
  };
  for (auto [status, body] : answers) {
    SCOPED_TRACE(body);
    sim->set_agent_fault("lookup", "/lookup", agent_status(status, body, 1));
    EXPECT_EQ(icon("com.known"), "");
  }
  // Only a first result counts.
  sim->set_agent_fault("lookup", "/lookup",
                       agent_status(200, R"({"results":[{"artworkUrl60":"a.png"},{"artworkUrl60":"b.png"}]})", 1));
  EXPECT_EQ(icon("com.known"), "a.png");

  // A service that is not there.
  command::LookupSettings nowhere;
  nowhere.base_url = "http://127.0.0.1:" + std::to_string(device_link_test::free_port());
  command::set_lookup_settings(nowhere);
  EXPECT_EQ(icon("com.known"), "");
}

TEST(LookupAddress, OnlyHttpsOrALoopbackTestService) {
  const std::pair<const char*, bool> bases[] = {
      {"https://lookup.example.com", true}, {"https://lookup.example.com/", true},
      {"http://127.0.0.1:8080", true},      {"http://localhost:1", true},
      {"http://[::1]:9", true},             {"http://lookup.example.com", false},
      {"http://127.0.0.1.example.com", false}, {"ftp://127.0.0.1", false},
      {"not a url", false},
  };
  for (auto [base, allowed] : bases) {
    SCOPED_TRACE(base);
    auto address = command::lookup_address(base, "a b");
    EXPECT_EQ(address.has_value(), allowed);
    if (address) {
      EXPECT_TRUE(address->ends_with("/lookup?bundleId=a%20b")) << *address;
    }
  }
  EXPECT_EQ(*command::lookup_address("https://h.example/", "com.x"), "https://h.example/lookup?bundleId=com.x");
}
