// The actions carried out on the phones, from a script over a real socket to phone-sim's helper
// and agent: the checks of each action in their order, the helper lines sent for each phone (plain
// or tunnel form by iOS version), the merged app list, screenshots into a folder, photos into
// the album, and a serial or text that cannot be put on a helper line.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <boost/asio/ip/tcp.hpp>

#include "open_api/service.hpp"
#include "open_api_phones_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace {

using namespace vantrel_test;
using namespace vantrel_iphone_lib;
namespace service = open_api::service;
namespace tethra = apple::tethra;
namespace fs = std::filesystem;

const std::string kSuccess = R"({"code":10000,"message":"SUCCESS","data":null})";
constexpr std::string_view kService = "vantrel_iphone_lib::open_api::service";

class OpenApiService : public OpenApiPhonesFixture {
 protected:
  void SetUp() override {
    OpenApiPhonesFixture::SetUp();
    if (HasFatalFailure()) return;
    start();
    client = script();
  }

  std::string phone(std::string udid, std::string version = "17.2", bool stored_too = true) {
    phone_sim::PhoneSpec spec;
    spec.udid = std::move(udid);
    spec.version = std::move(version);
    return add_phone(spec, stored_too);
  }
  // The helper lines received so far, without their line ends.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& r : sim->helper_lines()) out.push_back(r.line.substr(0, r.line.find_last_not_of("\r\n") + 1));
    return out;
  }
  // Waits until the helper has received `expected` (in any order), then compares exactly.
  void expect_lines(std::vector<std::string> expected) {
    std::sort(expected.begin(), expected.end());
    auto sorted = [&] {
      auto got = lines();
      std::sort(got.begin(), got.end());
      return got;
    };
    eventually([&] { return sorted().size() >= expected.size(); });
    EXPECT_EQ(sorted(), expected);
  }

  std::unique_ptr<RawWs> client;
};

TEST_F(OpenApiService, EachActionChecksItsDataInOrderAndWithoutDataDoesNothing) {
  TempDir dir;
  auto missing = (dir.path() / "missing.png").string();
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"action":"screenfile","devices":"A"})", fail("请求参数不能为空")},
      {R"({"action":"screenfile","devices":"A","data":"x"})", fail("请求参数错误")},
      {R"({"action":"uploadfile","devices":"A","data":{"fileType":1,"filePath":1}})", fail("请求参数错误")},
      // The type is checked before the file is looked up.
      {R"({"action":"uploadfile","devices":"A","data":{"fileType":3,"filePath":")" + missing + R"("}})", fail("请求参数错误")},
      {R"({"action":"uploadfile","devices":"A","data":{"fileType":1,"filePath":")" + missing + R"("}})", fail("查找本地文件错误")},
      {R"({"action":"uploadfile","devices":"A","data":{"fileType":2,"filePath":""}})", fail("查找本地文件错误")},
      // The system would look up the path before the NUL.
      {R"({"action":"uploadfile","devices":"A","data":{"fileType":2,"filePath":")" + dir.path().string() + R"(\u0000x"}})", fail("查找本地文件错误")},
      {R"({"action":"installapp","devices":"A","data":{"filePath":")" + missing + R"("}})", fail("查找本地文件错误")},
      {R"({"action":"installapp","devices":"A","data":[1]})", fail("请求参数错误")},
      {R"({"action":"uninstallapp","devices":"A","data":{"app":5}})", fail("请求参数错误")},
      {R"({"action":"startapp","devices":"A","data":{"app":""}})", fail("app不能为空")},
      {R"({"action":"stopapp","devices":"A","data":{"sort":"1"}})", fail("请求参数错误")},
      // Optional data that is absent: success, and nothing is done.
      {R"({"action":"uploadfile","devices":"all"})", kSuccess},
      {R"({"action":"installapp","devices":"all"})", kSuccess},
      {R"({"action":"uninstallapp","devices":"all"})", kSuccess},
      {R"({"action":"startapp","devices":"all"})", kSuccess},
      {R"({"action":"stopapp","devices":"all"})", kSuccess},
  };
  phone("A");
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(ask(*client, c.request), c.reply);
  }
  EXPECT_EQ(log.count("查找本地文件错误：", kService), 4u);
  // Nothing reached the helper: a later request's lines are the only ones.
  EXPECT_EQ(ask(*client, R"({"action":"applist","devices":"A"})").substr(0, 41), R"({"code":10000,"message":"SUCCESS","data":)");
  EXPECT_EQ(lines(), std::vector<std::string>{"APP, LIST, A"});
}

TEST_F(OpenApiService, HelperCommandsTakeTheTunnelFormFromIos17On) {
  phone("NEW", "17.2");
  phone("OLD", "16.7");
  TempDir dir;
  auto package = (dir.path() / "app.ipa").string();
  std::ofstream(package) << "com.example.app,Example,1.0\n";
  struct Case {
    std::string data;
    std::string action;
    std::string command;  // the helper words; the argument follows
    std::string argument;
  };
  const Case cases[] = {
      {R"({"app":"com.apple.Preferences"})", "startapp", "APP, LAUNCH", "com.apple.Preferences"},
      {R"({"app":"com.apple.Preferences"})", "stopapp", "APP, STOP", "com.apple.Preferences"},
      {R"({"filePath":")" + package + R"("})", "installapp", "APP, INSTALL", package},
      {R"({"app":"com.example.app"})", "uninstallapp", "APP, UNINSTALL", "com.example.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    sim->clear_records();
    EXPECT_EQ(ask(*client, R"({"action":")" + c.action + R"(","devices":"NEW,OLD","data":)" + c.data + "}"), kSuccess);
    expect_lines({"DEVICE, INFO, NEW", "DEVICE, INFO, OLD", c.command + "_TUNNEL, NEW, " + c.argument,
                  c.command + ", OLD, " + c.argument});
  }
  // A version query that fails: the start task logs it and skips the phone; the others are
  // silent about it.
  LogCapture log;
  sim->clear_records();
  sim->set_line_fault("DEVICE, INFO", {.kind = phone_sim::LineFault::Kind::fail, .text = "no info", .times = 2});
  EXPECT_EQ(ask(*client, R"({"action":"startapp","devices":"NEW","data":{"app":"com.x"}})"), kSuccess);
  EXPECT_EQ(ask(*client, R"({"action":"stopapp","devices":"NEW","data":{"app":"com.x"}})"), kSuccess);
  expect_lines({"DEVICE, INFO, NEW", "DEVICE, INFO, NEW"});
  EXPECT_TRUE(log.wait_for("启动应用 ios版本错误"));
  EXPECT_EQ(log.count("启动应用 ios版本错误", kService), 1u);
  EXPECT_TRUE(log.contains("启动应用：NEW com.x", kService));
  // A helper failure is logged per phone with the task's text.
  sim->clear_records();
  EXPECT_EQ(ask(*client, R"({"action":"uninstallapp","devices":"OLD","data":{"app":"com.none"}})"), kSuccess);
  EXPECT_TRUE(log.wait_for("设备:OLD卸载app错误:app not installed: com.none"));
}

TEST_F(OpenApiService, ALineBreakInATextOrSerialFailsOnlyThatSerial) {
  for (const auto* udid : {"A", "B"}) phone(udid);
  LogCapture log;
  // A serial with a line end: its version query cannot be built, so the start logs that and the
  // others go on.
  EXPECT_EQ(ask(*client, R"({"action":"startapp","devices":"A,X\r\nDEVICE REBOOT X,B","data":{"app":"com.apple.Preferences"}})"),
            kSuccess);
  expect_lines({"DEVICE, INFO, A", "DEVICE, INFO, B", "APP, LAUNCH_TUNNEL, A, com.apple.Preferences",
                "APP, LAUNCH_TUNNEL, B, com.apple.Preferences"});
  EXPECT_TRUE(log.wait_for("启动应用 ios版本错误"));
  // A bundle identifier with a line end fails every serial where its line is built.
  sim->clear_records();
  EXPECT_EQ(ask(*client, R"({"action":"stopapp","devices":"A,B","data":{"app":"com.x\nAPP, UNINSTALL, A, com.apple.Preferences"}})"),
            kSuccess);
  EXPECT_TRUE(log.wait_for("设备:B停止app错误:"));
  EXPECT_TRUE(log.contains("设备:A停止app错误:", kService));
  expect_lines({"DEVICE, INFO, A", "DEVICE, INFO, B"});
  // Screenshots into a folder whose name holds a line end: refused the same way.
  sim->clear_records();
  EXPECT_EQ(ask(*client, R"({"action":"screenfile","devices":"A","data":{"savePath":"/tmp/x\r"}})"), kSuccess);
  EXPECT_TRUE(log.wait_for("设备:A截图错误:"));
  expect_lines({"DEVICE, INFO, A"});
}

TEST_F(OpenApiService, BatchesHoldFiveOrTenPhones) {
  std::vector<std::string> serials;
  for (int i = 0; i < 23; ++i) serials.push_back("S" + std::to_string(i));
  auto sizes = [](const std::vector<service::Group>& batches) {
    std::vector<std::size_t> out;
    for (const auto& b : batches) out.push_back(b.size());
    return out;
  };
  using V = std::vector<std::size_t>;
  EXPECT_EQ(sizes(service::split_batches(serials, service::batch_size(open_api::Action::stopapp))), (V{10, 10, 3}));
  EXPECT_EQ(sizes(service::split_batches(serials, service::batch_size(open_api::Action::applist))), (V{10, 10, 3}));
  for (auto a : {open_api::Action::screen, open_api::Action::screenfile, open_api::Action::uploadfile,
                 open_api::Action::installapp, open_api::Action::uninstallapp, open_api::Action::startapp})
    EXPECT_EQ(sizes(service::split_batches(serials, service::batch_size(a))), (V{5, 5, 5, 5, 3}));
  EXPECT_EQ(sizes(service::split_batches({}, 5)), V{0});
  EXPECT_EQ(sizes(service::split_batches({"a", "b", "c", "d", "e"}, 5)), V{5});
  auto batches = service::split_batches(serials, 10);
  EXPECT_EQ(batches[2], (service::Group{"S20", "S21", "S22"}));
}

TEST_F(OpenApiService, AnAppListOverTwoBatchesIsOneSortedObject) {
  // Twelve phones, added in an order that is not the sorted one; one of them fails its list.
  std::vector<std::string> udids;
  for (int i = 11; i >= 0; --i) {
    char name[8];
    std::snprintf(name, sizeof name, "P%02d", i);
    udids.push_back(phone(name, "16.0", false));
  }
  sim->edit_phone("P03", [](phone_sim::PhoneSnapshot& s) {
    s.apps = {{"com.b", "Bee", "2.0"}, {"com.a", "Ay\"", "1.0"}};
  });
  LogCapture log;
  auto reply = nlohmann::json::parse(ask(*client, R"({"action":"applist","devices":"all"})"));
  EXPECT_EQ(reply["code"], 10000);
  ASSERT_EQ(reply["data"].size(), 12u);
  std::vector<std::string> keys;
  for (auto& [k, v] : reply["data"].items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(reply["data"]["P03"].dump(),
            R"([{"app_name":"Bee","bundle_id":"com.b","icon":"","version":"2.0"},{"app_name":"Ay\"","bundle_id":"com.a","icon":"","version":"1.0"}])");
  // One phone's list fails: it is there with no apps, and the failure is logged.
  sim->remove_phone("P07");
  auto again = nlohmann::json::parse(ask(*client, R"({"action":"applist","devices":"P07,P03"})"));
  EXPECT_EQ(again["data"]["P07"], nlohmann::json::array());
  EXPECT_EQ(again["data"]["P03"].size(), 2u);
  EXPECT_TRUE(log.contains("设备:P07 查询app列表错误: ", kService));
  // The same serial twice is one entry.
  auto twice = nlohmann::json::parse(ask(*client, R"({"action":"applist","devices":"P03,P03"})"));
  EXPECT_EQ(twice["data"].size(), 1u);
}

TEST_F(OpenApiService, AFailedAppListTaskLeavesTheOtherTasksEntries) {
  LogCapture log;
  auto task = [](service::Group group) -> boost::asio::awaitable<service::AppListMap> {
    if (group.front() == "X") throw std::runtime_error("boom");
    service::AppListMap map;
    for (auto& s : group) map[s] = {{"com." + s, s, "", "1"}};
    co_return map;
  };
  auto merged = run_blocking(pool.executor(),
                             service::gather_app_lists(pool.executor(), {{"B", "A"}, {"X", "Y"}, {"A"}}, task));
  EXPECT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged["A"].front().bundle_id, "com.A");
  EXPECT_FALSE(merged.contains("Y"));
  EXPECT_TRUE(log.contains("任务执行失败: boom", kService));
  EXPECT_EQ(service::app_list_value(merged).dump(),
            R"({"A":[{"app_name":"A","bundle_id":"com.A","icon":"","version":"1"}],"B":[{"app_name":"B","bundle_id":"com.B","icon":"","version":"1"}]})");
}

TEST_F(OpenApiService, DevicesTextsBecomeSerials) {
  phone("H2", "17.2", false);
  phone("H1", "17.2", false);
  store_phone("S2");
  store_phone("S1");
  using V = std::vector<std::string>;
  auto resolve = [&](std::string d) { return run_blocking(pool.executor(), service::resolve_device_serials(d)); };
  auto join = [&](std::string d) { return run_blocking(pool.executor(), service::join_device_serials(d)); };
  EXPECT_EQ(resolve(""), V{});
  EXPECT_EQ(resolve("all"), (V{"H2", "H1"}));  // the helper's order
  EXPECT_EQ(resolve("All"), V{"All"});
  EXPECT_EQ(resolve("a,,b, c,"), (V{"a", "", "b", " c", ""}));
  EXPECT_EQ(join("all"), "S1,S2");
  EXPECT_EQ(join("x,y"), "x,y");
  LogCapture log;
  ASSERT_TRUE(sim->set_helper_listening(false));
  EXPECT_EQ(resolve("all"), V{});
  EXPECT_EQ(log.count("获取设备列表错误, ", kService), 1u);
  // With no phone found, "applist" answers an empty object.
  EXPECT_EQ(ask(*client, R"({"action":"applist","devices":"all"})"), R"({"code":10000,"message":"SUCCESS","data":{}})");
}

TEST_F(OpenApiService, ScreenshotsGoIntoTheFolderOnePngEach) {
  for (const auto* udid : {"A", "B"}) phone(udid);
  TempDir dir;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(ask(*client, R"({"action":"screenfile","devices":"A,B","data":{"savePath":")" + dir.path().string() + R"("}})"),
              kSuccess);
  auto pngs = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path());
    return out;
  };
  ASSERT_TRUE(eventually([&] { return pngs().size() == 4; }));
  for (const auto& p : pngs()) {
    EXPECT_EQ(p.extension(), ".png");
    EXPECT_EQ(p.stem().string().size(), 36u);
    std::ifstream in(p, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  }
  // No folder named: the user's pictures folder, as given to the helper.
  TempDir home;
  ScopedEnv env_home("HOME", home.path().string());
  ScopedEnv env_config("XDG_CONFIG_HOME", std::nullopt);
  sim->clear_records();
  EXPECT_EQ(service::pictures_folder(), (home.path() / "Pictures").string());
  EXPECT_EQ(ask(*client, R"({"action":"screenfile","devices":"A","data":{"savePath":""}})"), kSuccess);
  ASSERT_TRUE(eventually([&] { return lines().size() == 2; }));
  EXPECT_TRUE(lines()[1].starts_with("SCREENSHOT, SAVE_TUNNEL, A, " + (home.path() / "Pictures").string() + "/"));
}

}  // namespace
