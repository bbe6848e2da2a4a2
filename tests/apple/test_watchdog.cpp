// The helper watchdog: a refused helper is restarted through the job store and asked to start
// its tunnel; a helper that answers slowly or not at all is left alone.
#include <filesystem>
#include <map>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "apple/client_center/watchdog.hpp"
#include "device_link_fixture.hpp"
#include "store/client.hpp"
#include "store/device_record.hpp"
#include "store/job.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

using namespace device_link_test;
namespace cc = vantrel_iphone_lib::apple::client_center;
namespace runtime = vantrel_iphone_lib::runtime;

namespace {

constexpr const char* kReset = "============================================reset tethra.exe";

// One command on phone-sim's control socket; the reply line, or "" when it cannot be reached.
std::string control(std::uint16_t port, const std::string& command) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "";
  asio::write(socket, asio::buffer(command + "\n"), ec);
  std::string reply;
  asio::read_until(socket, asio::dynamic_buffer(reply), '\n', ec);
  return reply;
}

// phone-sim's counters through its control socket; empty when it cannot be reached.
std::map<std::string, std::size_t> counters(std::uint16_t port) {
  auto reply = nlohmann::json::parse(control(port, R"({"cmd":"counters"})"), nullptr, false);
  if (!reply.is_object() || !reply.contains("counters")) return {};
  return reply["counters"].get<std::map<std::string, std::size_t>>();
}

class Watchdog : public DeviceLinkTest {
 protected:
  // A phone that the device store holds, as the running program would.
  std::shared_ptr<vantrel_iphone_lib::store::DeviceRecord> stored(const std::string& serial) {
    auto record = std::make_shared<vantrel_iphone_lib::store::DeviceRecord>(pool.executor(), serial, "iPhone14,2",
                                                                           "Phone");
    EXPECT_TRUE(run(vantrel_iphone_lib::store::client::add(serial, record)));
    kept.push_back(serial);
    return record;
  }
  void TearDown() override {
    for (const auto& serial : kept) run(vantrel_iphone_lib::store::client::remove(serial));
    if (task) task.cancel();
    cc::set_watchdog_settings({});
    DeviceLinkTest::TearDown();
  }
  runtime::TaskHandle task;
  std::vector<std::string> kept;
};

// The phones' forwards end with the helper that died: a phone the store holds is closed, so that
// its watcher takes it offline and the reconciliation sets it up on the new helper.
TEST_F(Watchdog, RefusedHelperIsRestartedAndStartsItsTunnelAndEveryPhoneIsClosed) {
  vantrel_test::LogCapture log("info");
  // phone-sim under a name of its own plays the helper, so that no other test's simulator counts
  // as a helper that is still running.
  vantrel_test::TempDir dir;
  auto name = "helper-" + std::to_string(::getpid());
  auto exe = dir.path() / name;
  std::filesystem::copy_file(vantrel_test::built_program("tools/phone-sim/phone-sim"), exe);
  auto helper_port = free_port();
  auto control_port = free_port();
  auto t = tethra::settings();
  t.port = helper_port;  // nothing listens there yet
  tethra::set_settings(t);
  cc::WatchdogSettings s;
  s.pause = 100ms;
  s.startup_wait = 20s;
  s.job_name = name;
  s.exe = exe.string();
  s.image_name = name;
  s.extra_args = {"--control-port=" + std::to_string(control_port)};
  cc::set_watchdog_settings(s);
  auto phone = stored("WD-STALE-1");

  task = runtime::spawn(pool.executor(), cc::tethra_watchdog(), "watchdog");
  ASSERT_TRUE(vantrel_test::eventually([&] { return counters(control_port)["TUNNEL, START"] == 1; }, 60s))
      << control(control_port, R"({"cmd":"counters"})");
  EXPECT_TRUE(vantrel_test::eventually([&] { return phone->closed.load(); }));
  EXPECT_EQ(log.count(kReset, "vantrel_iphone_lib"), 1u);
  EXPECT_FALSE(log.contains("error tunnel start"));
  // Listening now: later cycles probe and leave it alone.
  ASSERT_TRUE(vantrel_test::eventually([&] { return counters(control_port)["STAT"] >= 3; }, 30s));
  EXPECT_EQ(log.count(kReset, "vantrel_iphone_lib"), 1u);
  // The wait for the new helper to listen looked with the status line: no connection reached it
  // without a line.
  EXPECT_EQ(counters(control_port).count(std::string(phone_sim::Simulator::kNoLine)), 0u);
  task.cancel();
  auto stopped = run(vantrel_iphone_lib::store::job::stop(name));
  EXPECT_TRUE(stopped && *stopped);
}

TEST_F(Watchdog, SlowOrSilentHelperIsNotRestarted) {
  vantrel_test::LogCapture log("info");
  cc::WatchdogSettings s;
  s.pause = 20ms;
  s.io_timeout = 100ms;
  s.exe = "/nonexistent/helper";
  cc::set_watchdog_settings(s);
  auto phone = stored("WD-KEPT-1");
  phone_sim::LineFault stall;
  stall.kind = phone_sim::LineFault::Kind::stall;
  sim->set_line_fault("STAT", stall);
  task = runtime::spawn(pool.executor(), cc::tethra_watchdog(), "watchdog");
  ASSERT_TRUE(vantrel_test::eventually([&] { return sim->counters()["STAT"] >= 3; }));

  phone_sim::LineFault slow;
  slow.kind = phone_sim::LineFault::Kind::delay;
  slow.delay = 300ms;
  sim->set_line_fault("STAT", slow);
  ASSERT_TRUE(vantrel_test::eventually([&] { return sim->counters()["STAT"] >= 6; }));
  sim->clear_faults();
  ASSERT_TRUE(vantrel_test::eventually([&] { return sim->counters()["STAT"] >= 8; }));
  EXPECT_FALSE(log.contains(kReset));
  EXPECT_EQ(sim->counters()["TUNNEL, START"], 0u);
  EXPECT_FALSE(phone->closed.load());
}

}  // namespace
