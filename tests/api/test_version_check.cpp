// The two version checks against service-sim: retries until the service answers, one page event,
// the local package compared by its file version, and the forced update handing over at once.
#include <fstream>

#include <gtest/gtest.h>

#include "api/update_app.hpp"
#include "api/version_check.hpp"
#include "platform/process.hpp"
#include "service_sim/scenario.hpp"
#include "service_sim/zip.hpp"
#include "services/service_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

using namespace vantrel_iphone_lib;
using namespace service_test;
namespace api_serv = api::api_serv;
namespace update_app = api::update_app;
namespace fs = std::filesystem;

namespace {

// Keeps the events in the order they were emitted. The mutex covers emit calls from other threads;
// check_once reads `sent` without it, after run() has returned.
struct Events : shell::EventEmitter {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> sent;
  Result<> emit(std::string_view name, std::string payload_json) override {
    std::lock_guard lock(mutex);
    sent.emplace_back(name, std::move(payload_json));
    return {};
  }
};

// Starts from a default Fault and lets the lambda change it, so a case spells out just the fields
// it needs and the rest keep their defaults.
service_sim::Fault fault(const std::function<void(service_sim::Fault&)>& edit) {
  service_sim::Fault f;
  edit(f);
  return f;
}

// Creates the missing folders first: the package's folder is removed before each round of the
// local package test, and an ofstream does not create folders.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Puts test doubles into the update settings, so that a hand-over is recorded in `launched` and
// `exits` instead of starting an updater and ending the test process.
class VersionCheck : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    auto s = update_app::default_update_settings();
    s.profile_dir = [this] { return Result<fs::path>(profile.path()); };
    s.executable_path = [this] { return Result<fs::path>(install.path() / "vantrel_iphone"); };
    // Reports a fixed 8 * 2^30 = 8589934592 bytes, so the outcome does not depend on the disk of
    // the test machine.
    s.available_space = [](const fs::path&) { return Result<std::uint64_t>(8ull << 30); };
    s.launch = [this](const fs::path& updater) -> std::expected<void, int> {
      launched.push_back(updater);
      return {};
    };
    // Unlike a real exit this returns, so code after the exit call still runs in a test.
    s.exit_program = [this](int code) { exits.push_back(code); };
    s.show_box = [](const platform::MessageBox&) { return std::optional<platform::BoxAnswer>(); };
    update_app::use_update_settings(s);
    api_serv::VersionCheckSettings v;
    // The waits are milliseconds because the tests go through real retries; the period of one hour
    // is far longer than a test runs.
    v.start_wait = 10ms;
    v.retry_wait = 20ms;
    v.rascal_period = 1h;
    api_serv::use_version_check_settings(v);
    service_sim::ZipEntry exe;
    // The entry's name must match the last part of package(), where the tests look for the
    // unpacked file.
    exe.name = "mirrova_iphone";
    exe.data = service_sim::make_versioned_elf("3.5.60.0");
    auto zip = service_sim::write_zip({exe});
    EXPECT_TRUE(zip);
    sim->add_archive("pkg.zip", *zip);
  }
  void TearDown() override {
    // The settings installed by SetUp hold lambdas that capture this fixture, so they must be
    // replaced before the fixture is destroyed.
    update_app::use_update_settings(update_app::default_update_settings());
    api_serv::use_version_check_settings({});
    ServiceTest::TearDown();
  }

  // Sets the answer to the version check, with the third value fixed to false. Inside this
  // function `update_app` is the bool parameter, which hides the namespace alias of the same name.
  void offer(bool update_app, bool forced, std::string version = "3.5.60") {
    sim->with_scenario([&](service_sim::Scenario& s) {
      s.version_check = {sim->archive_url("pkg.zip"), update_app, false, forced, version};
    });
  }
  // Counts download requests, whether or not they succeeded, since the records were last cleared.
  // A test that wants the count of one check clears the records before it.
  std::size_t downloads() const {
    std::size_t n = 0;
    for (auto& r : sim->requests(Service::api))
      if (r.request.path.starts_with("/download/")) ++n;
    return n;
  }
  // Runs one check to its end and returns all its events. The tests compare the whole list, so a
  // missing, extra or reordered event fails them.
  std::vector<std::pair<std::string, std::string>> check_once() {
    auto events = std::make_shared<Events>();
    run(check_update(events));
    return events->sent;
  }
  fs::path package() const { return profile.path() / ".iphoneUpdateFiles" / "mirrova_iphone"; }

  vantrel_test::TempDir profile;
  vantrel_test::TempDir install;
  std::vector<fs::path> launched;
  std::vector<int> exits;
};

using Sent = std::vector<std::pair<std::string, std::string>>;

TEST_F(VersionCheck, UnansweredAttemptsAreRetriedAndTheFirstAnswerGivesOneEvent) {
  offer(true, true);
  struct Case {
    std::string name;
    service_sim::Fault fault;
  };
  std::vector<Case> cases = {
      {"an outage", fault([](auto& f) { f.status = 503, f.times = 2; })},
      {"a closed exchange", fault([](auto& f) { f.close = true, f.times = 1; })},
      {"no result member", fault([](auto& f) { f.body = R"({"code":200})", f.times = 1; })},
      {"a null result", fault([](auto& f) { f.body = R"({"result":null})", f.times = 1; })},
      {"a body that is not JSON", fault([](auto& f) { f.body = "<html>", f.times = 1; })}};
  for (const auto& c : cases) {
    // Faults and records outlive a check, so both are cleared to let each case count its own
    // requests from zero.
    sim->clear_faults();
    sim->clear_records();
    sim->set_fault(Service::api, "/api/check/version", c.fault);
    auto sent = check_once();
    EXPECT_EQ(sent, (Sent{{"check_update", R"({"is_update":true,"is_forced_update":true})"}})) << c.name;
    // Each failed attempt costs one request and the good answer one more: the outage with times =
    // 2 gives 3 requests, a fault with times = 1 gives 2.
    EXPECT_EQ(records(Service::api, "/api/check/version").size(), static_cast<std::size_t>(std::max(c.fault.times, 1)) + 1)
        << c.name;
  }
  // The form carries the program's version and the common fields.
  const auto request = records(Service::api, "/api/check/version").back().request;
  EXPECT_EQ(request.field("client_version"), "3.5.59");
  for (auto field : {"brand_code", "computer_id", "token"}) EXPECT_TRUE(request.field(field)) << field;
}

TEST_F(VersionCheck, AnUnreadableAnswerOrNoUpdateEndsWithoutADownload) {
  // The service says forced but offers no update, and the event must then report both flags as
  // false.
  offer(false, true);
  EXPECT_EQ(check_once(), (Sent{{"check_update", R"({"is_update":false,"is_forced_update":false})"}}));
  // This answer is valid JSON but has no version member. The route stays in place, so a check that
  // kept retrying on it would never end.
  sim->set_route(Service::api, "/api/check/version", [](const service_sim::Request&, service_sim::Scenario&) {
    return service_sim::Reply::api(R"({"down_load_url":"https://x","update_app":true,"rascal_update":false,"forced_update":true})");
  });
  vantrel_test::LogCapture log;
  EXPECT_EQ(check_once(), (Sent{{"check_update", R"({"is_update":false,"is_forced_update":false})"}}));
  // The event is the same as for a plain "no update", so the log is what tells the unreadable
  // answer apart.
  EXPECT_TRUE(log.contains("错误信息："));
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(VersionCheck, TheLocalPackageIsComparedByItsFileVersion) {
  struct Case {
    std::string name;
    std::optional<std::string> local;  // none: no package executable
    bool downloaded;
  };
  std::vector<Case> cases = {{"3.5.60.0 is 3.5.60", service_sim::make_versioned_elf("3.5.60.0"), false},
                             {"3.5.60.1 is another version", service_sim::make_versioned_elf("3.5.60.1"), true},
                             {"no version in the file", std::string("#!/bin/sh\n"), true},
                             {"no executable", std::nullopt, true}};
  offer(true, false);
  for (const auto& c : cases) {
    // Removes what the round before left behind; its package has version 3.5.60 and would make a
    // download needless.
    fs::remove_all(package().parent_path());
    if (c.local) write_file(package(), *c.local);
    sim->clear_records();
    // The event is the same with or without a download, since a matching local package is an
    // update ready to install. The download count tells the cases apart.
    EXPECT_EQ(check_once(), (Sent{{"check_update", R"({"is_update":true,"is_forced_update":false})"}})) << c.name;
    EXPECT_EQ(downloads(), c.downloaded ? 1u : 0u) << c.name;
    EXPECT_EQ(update_app::read_file_version(package()), "3.5.60") << c.name;
  }
  // A failed download is no update.
  sim->with_scenario([&](service_sim::Scenario& s) { s.version_check.down_load_url = sim->archive_url("missing.zip"); });
  // With the package still there, its matching version would make the broken address go unnoticed.
  fs::remove_all(package().parent_path());
  EXPECT_EQ(check_once(), (Sent{{"check_update", R"({"is_update":false,"is_forced_update":false})"}}));
}

TEST(VersionCheckNames, TheBrandDecidesThePackageExecutable) {
  EXPECT_EQ(api_serv::client_executable_name("QBRTN4K2PX"), "vantrel_iphone");
  // The brand is matched exactly: lower case, an empty text or one trailing space each give the
  // other name.
  for (auto other : {"qbrtn4k2px", "", "QBRTN4K2PX ", "OTHER"}) EXPECT_EQ(api_serv::client_executable_name(other), "mirrova_iphone") << other;
}

TEST_F(VersionCheck, AForcedUpdateHandsOverAtOnceAndLeavesTheHelperRunning) {
  sim->with_scenario([&](service_sim::Scenario& s) {
    s.rascal_check = {sim->archive_url("pkg.zip"), true, true, false, "3.5.60"};
  });
  // A process with the helper's image name of this test's own.
  const std::string image = "helper-" + std::to_string(::getpid()) + ".exe";
  // Starts from the settings SetUp installed, not the defaults, so the recording doubles stay in
  // place.
  auto s = update_app::update_settings();
  s.helper_image = image;
  update_app::use_update_settings(s);
  auto sleeper = platform::find_program("sleep");
  ASSERT_TRUE(sleeper);
  // A copy of sleep under the helper's name gives a harmless process with that image name; its 30
  // seconds outlast the check below.
  fs::copy_file(*sleeper, install.path() / image);
  auto helper = platform::spawn({.program = (install.path() / image).string(), .args = {"30"}});
  ASSERT_TRUE(helper);

  auto cycle = run(api_serv::check_rascal_update());
  ASSERT_TRUE(cycle) << cycle.error().message;
  EXPECT_TRUE(*cycle);
  // The package must be on disk before the hand-over, which launches the updater from the `tools`
  // folder beside the executable.
  EXPECT_EQ(update_app::read_file_version(package()), "3.5.60");
  update_app::hand_over_forced_update();
  EXPECT_EQ(launched, std::vector<fs::path>{install.path() / "tools" / "updater"});
  EXPECT_EQ(exits, std::vector<int>{0});
  // No value from wait_for means that the process has not ended within the 300 ms.
  EXPECT_FALSE(helper->wait_for(300ms).has_value()) << "the forced road leaves the helper alone";
  (void)helper->signal(SIGKILL);
  // Collects the killed child so that it does not stay behind as a zombie.
  helper->wait();

  // No forced update: false, nothing fetched; a broken answer is an error.
  sim->clear_records();
  sim->with_scenario([&](service_sim::Scenario& sc) { sc.rascal_check.rascal_update = false; });
  cycle = run(api_serv::check_rascal_update());
  // An error and a false result mean different things here, so success is asserted before the
  // value is read.
  ASSERT_TRUE(cycle);
  EXPECT_FALSE(*cycle);
  EXPECT_EQ(downloads(), 0u);
  sim->set_fault(Service::api, "/api/check/rascalVersion", fault([](auto& f) { f.status = 502; }));
  EXPECT_FALSE(run(api_serv::check_rascal_update()));
}

}  // namespace
