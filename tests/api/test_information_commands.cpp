// The information commands as the page calls them, through the dispatcher against service-sim:
// bodies handed over as texts, failures as their texts, the connectivity and time replies, the
// 24-hour test, the language and the environment name.
#include <gtest/gtest.h>

#include "../secure/account_fixture.hpp"
#include "api/command.hpp"
#include "support/log_capture.hpp"

using namespace vantrel_iphone_lib;
using namespace account_test;
using service_sim::Fault;
using service_sim::Reply;
using service_sim::Request;
using service_sim::Scenario;

namespace {

class InformationCommands : public AccountTest {
 protected:
  // The address of the latest request to this path, query included. At least one such request must
  // have been recorded, since back() has no meaning on an empty list.
  std::string target(Service service, const std::string& path) { return records(service, path).back().request.target; }
};

TEST_F(InformationCommands, BodiesReachThePageAsTexts) {
  // The simulator's own texts are copied out, so the expected values follow the scenario instead
  // of being repeated here.
  Scenario scenario;
  sim->with_scenario([&](Scenario& s) { scenario = s; });
  // The body is handed over as one JSON string, quotes and all, and not as parsed JSON; the page
  // has to parse it itself.
  EXPECT_EQ(call("oem_adv_config")->value(), command_test::quoted(scenario.advertising));
  EXPECT_EQ(target(Service::management, "/api/open/brandConf/adv"), std::string("/api/open/brandConf/adv?BrandCode=") + kBrand);
  EXPECT_EQ(call("version_notice")->value(), command_test::quoted(scenario.version_notice));
  EXPECT_EQ(target(Service::management, "/api/open/client/version/notice"), "/api/open/client/version/notice?ProductId=2");
  EXPECT_EQ(call("get_cs_qr_code_list")->value(), command_test::quoted(scenario.support_contacts));
  EXPECT_EQ(target(Service::public_service, "/api/pub/csQrCodeList"), std::string("/api/pub/csQrCodeList?BrandCode=") + kBrand);

  // An empty brandCode stands for the program's own brand, so the request carries kBrand. The next
  // call names a brand, and that one is sent unchanged.
  EXPECT_EQ(call("get_brand_cloud_service", {{"brandCode", ""}})->value(), command_test::quoted(scenario.cloud_service));
  EXPECT_EQ(target(Service::management, "/api/open/client/getCloudService"),
            std::string("/api/open/client/getCloudService?BrandCode=") + kBrand);
  call("get_brand_cloud_service", {{"brandCode", "K9SXR2H6TB"}});
  EXPECT_EQ(target(Service::management, "/api/open/client/getCloudService"),
            "/api/open/client/getCloudService?BrandCode=K9SXR2H6TB");
  // A record without a signature verdict counts as a failure here.
  EXPECT_TRUE(records(Service::management, "/api/open/client/getCloudService").back().request.signature_ok.value_or(false));

  // An array body arrives as a string holding it.
  sim->set_route(Service::management, "/api/open/brandConf/adv",
                 [](const Request&, Scenario&) { return Reply::text(200, "[1,2]"); });
  EXPECT_EQ(call("oem_adv_config")->value(), R"("[1,2]")");

  // Statistics: the map as a form; an empty map an empty form; a number refused by the dispatcher.
  EXPECT_TRUE(call("sync_client_stat", {{"paramMap", {{"devices", "12"}, {"pc", "a b"}}}})->ok());
  auto stat = records(Service::management, "/api/open/client/syncClientStat").back().request;
  EXPECT_EQ(stat.field("devices"), "12");
  EXPECT_EQ(stat.field("pc"), "a b");
  EXPECT_TRUE(call("sync_client_stat", {{"paramMap", json::object()}})->ok());
  EXPECT_EQ(records(Service::management, "/api/open/client/syncClientStat").back().request.body, "");
  // The map takes texts only. The number is refused as a failed call, unlike a refusal by the
  // service, which is answered with its text.
  EXPECT_FALSE(call("sync_client_stat", {{"paramMap", {{"n", 1}}}})->ok());
}

TEST_F(InformationCommands, FailuresAnswerTheirTextsAndLogThem) {
  vantrel_test::LogCapture log("error");
  // Without a limit on its uses the fault stays in force, and "*" covers all paths of the service,
  // so each call below meets the same 404.
  Fault missing;
  missing.status = 404;
  sim->set_fault(Service::management, "*", missing);
  sim->set_fault(Service::public_service, "*", missing);
  const std::string text = "HTTP GET 请求失败，状态码：404 Not Found";
  // The failure arrives as an ordinary value holding the error text, in the same form as a body;
  // the page can tell them apart only by what the text says.
  EXPECT_EQ(call("oem_adv_config")->value(), command_test::quoted(text));
  EXPECT_EQ(call("get_brand_cloud_service", {{"brandCode", ""}})->value(), command_test::quoted(text));
  EXPECT_TRUE(log.contains("获取品牌云服务信息失败 " + text, api::command::kLogTarget));
  EXPECT_EQ(call("version_notice")->value(), command_test::quoted(text));
  EXPECT_TRUE(log.contains("获取版本更新公告失败：" + text, api::command::kLogTarget));
  EXPECT_EQ(call("get_cs_qr_code_list")->value(), command_test::quoted(text));
  EXPECT_TRUE(log.contains("获取获取客服二维码信息失败 " + text, api::command::kLogTarget));
  // The same status gives a text naming POST here, since the statistics are sent as a form.
  EXPECT_EQ(call("sync_client_stat", {{"paramMap", json::object()}})->value(),
            command_test::quoted("HTTP POST 请求失败，状态码：404 Not Found"));
  EXPECT_TRUE(log.contains("同步连接数据失败：HTTP POST 请求失败，状态码：404 Not Found", api::command::kLogTarget));
}

TEST_F(InformationCommands, ConnectivityCountsAny2xx) {
  auto check = [&] { return json::parse(call("check_service")->value()); };
  auto raw = call("check_service")->value();
  // Compared as raw text up to the changing timestamp, because parsing would lose the order of the
  // fields.
  EXPECT_TRUE(raw.starts_with(R"({"success":true,"message":"与服务器连接正常","code":200,"result":"","timestamp":)")) << raw;
  auto ok = json::parse(raw);
  EXPECT_EQ(ok["result"], "");
  // The bound lies in late 2023 when read as milliseconds. A clock value in seconds, about a
  // thousand times smaller, would fail.
  EXPECT_GT(ok["timestamp"].get<std::int64_t>(), 1'700'000'000'000);
  // A 204 has no body, so success must come from the status alone.
  sim->set_route(Service::api, "/api/check/service", [](const Request&, Scenario&) { return Reply::text(204, ""); });
  EXPECT_EQ(check()["success"], true);
  vantrel_test::LogCapture log("error");
  sim->set_route(Service::api, "/api/check/service", [](const Request&, Scenario&) { return Reply::text(404, ""); });
  auto down = check();
  EXPECT_EQ(down["success"], false);
  EXPECT_EQ(down["message"], "与服务器连接异常");
  // The code is the command's own: the service answered 404, the page gets 500.
  EXPECT_EQ(down["code"], 500);
  EXPECT_TRUE(log.contains("与服务器连接异常", api::command::kLogTarget));
}

TEST_F(InformationCommands, ServiceTimeAndTheDayTest) {
  constexpr std::int64_t kTime = 1'767'000'000'000;
  auto time_reply = [&](std::string body) {
    // The body is captured by value, because the route is called after this lambda has returned.
    sim->set_route(Service::api, "/api/get/curTime",
                   [body](const Request&, Scenario&) { return Reply::text(200, body); });
  };
  time_reply(R"({"code":200,"result":)" + std::to_string(kTime) + "}");
  // The service's result moves into timestamp, and the reply's own result field stays empty.
  EXPECT_EQ(call("get_cur_time")->value(),
            R"({"success":true,"message":"获取时间成功","code":200,"result":"","timestamp":)" + std::to_string(kTime) + "}");
  struct Case {
    std::int64_t old;
    const char* answer;
  };
  // The limit itself does not count: a difference of 86,400,000 ms is "false", one more is "true".
  // A time 5 ms ahead gives -5 and is "false". For INT64_MIN the true difference exceeds 64 bits.
  for (auto c : {Case{kTime - 86'400'000, "false"}, Case{kTime - 86'400'001, "true"}, Case{kTime + 5, "false"},
                 Case{INT64_MIN, "false"}})  // wraps to a negative difference
    EXPECT_EQ(call("is_duration_greater_than_24_hours", {{"oldTimestamp", c.old}})->value(), c.answer) << c.old;

  const std::string failed = R"({"success":false,"message":"获取时间失败","code":500,"result":"","timestamp":0})";
  // Only a whole number that fits a signed 64-bit integer is taken. The rows offer a text, a
  // fraction, no JSON at all, and 2^63, which is one above the largest value.
  for (const char* body : {R"({"result":"1767000000000"})", R"({"result":1.5})", "not json", R"({"result":9223372036854775808})"}) {
    time_reply(body);
    EXPECT_EQ(call("get_cur_time")->value(), failed) << body;
  }
  // The last bad body is still being served, so the current time counts as 0: 0 - (-86,400,001) is
  // 86,400,001, one millisecond over the limit.
  EXPECT_EQ(call("is_duration_greater_than_24_hours", {{"oldTimestamp", -86'400'001}})->value(), "true");
  EXPECT_FALSE(call("is_duration_greater_than_24_hours", {{"oldTimestamp", "1"}})->ok());
}

TEST_F(InformationCommands, LanguageAndEnvironment) {
  {
    // LC_ALL and LC_MESSAGES come before LANG in the usual locale order, so both are unset to let
    // LANG decide. The old values return at the end of the block.
    vantrel_test::ScopedEnv all("LC_ALL", std::nullopt), messages("LC_MESSAGES", std::nullopt),
        lang("LANG", "zh_CN.UTF-8");
    // The character set is dropped and the underscore becomes a hyphen.
    EXPECT_EQ(call("get_windows_language")->value(), command_test::quoted("zh-CN"));
  }
  struct Case {
    const char* address;
    const char* env;
  };
  // The host decides, whatever its letter case or port. "preprod-dev" also holds "-dev" yet gives
  // "preprod", so that name takes precedence over "dev". A valid host without a known mark is
  // "prod", while an empty or unreadable address is "unknown".
  for (auto c : {Case{"https://LOCALHOST:4443", "local"}, Case{"https://127.0.0.1", "local"},
                 Case{"https://10.0.0.5", "local"}, Case{"https://api-dev.example.com", "dev"},
                 Case{"https://preprod-dev.example.com", "preprod"}, Case{"https://Stage.example.com", "stage"},
                 Case{"https://account.example.com", "prod"}, Case{"", "unknown"}, Case{"not an address", "unknown"}}) {
    auto changed = settings;
    changed.account = c.address;
    changed.lan_test_host = "10.0.0.5";
    use(changed);
    EXPECT_EQ(call("cur_env")->value(), command_test::quoted(c.env)) << c.address;
  }
}

}  // namespace
