#pragma once
// Shared by the device-link tests: a phone simulator on a free port with the helper client
// pointed at it, a thread pool to run coroutines on, and a phone brought up the way the phone
// start does it (image, agent, two forwards, session) through the client under test.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "apple/api.hpp"
#include "apple/tethra.hpp"
#include "phone_sim/simulator.hpp"
#include "store/device_record.hpp"
#include "support/async.hpp"
#include "utils/runtime.hpp"

namespace device_link_test {

namespace asio = boost::asio;
namespace tethra = vantrel_iphone_lib::apple::tethra;
namespace api = vantrel_iphone_lib::apple::api;
using namespace std::chrono_literals;

inline std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acc.local_endpoint().port();
}

class DeviceLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pool.running()) pool.start(4);
    auto started = phone_sim::Simulator::start(sim_options());
    ASSERT_TRUE(started) << started.error().message;
    sim = std::move(*started);
    tethra::Settings s;
    s.port = sim->helper_port();
    tethra::set_settings(s);
    api::set_settings(api::Settings{});
  }
  void TearDown() override {
    sim.reset();
    tethra::set_settings(tethra::Settings{});
    api::set_settings(api::Settings{});
  }
  virtual phone_sim::SimOptions sim_options() { return {}; }

  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit = 20s) {
    return vantrel_test::run_blocking(pool.executor(), std::move(task), limit);
  }

  tethra::TethraClient client_for(const std::string& udid) {
    auto c = tethra::local_client();
    c.udid = udid;
    return c;
  }

  struct Phone {
    std::string udid;
    std::uint16_t agent = 0, stream = 0;
    std::string sid;
    std::shared_ptr<vantrel_iphone_lib::store::DeviceRecord> record;
    std::string base() const { return "http://127.0.0.1:" + std::to_string(agent); }
  };

  // A phone of 390 x 844 points at scale 3, ready for agent requests, with its device record.
  Phone bring_up(phone_sim::PhoneSpec spec = {}) {
    Phone p;
    p.udid = sim->add_phone(spec);
    auto c = client_for(p.udid);
    EXPECT_TRUE(run(tethra::send_udid_line(c, tethra::words::image_import_exist)));
    EXPECT_TRUE(run(tethra::send_command(c, "TUNNEL, START\n")));
    std::vector<std::string> runner{std::string(tethra::kAgentRunner)};
    EXPECT_TRUE(run(tethra::send_udid_line(c, tethra::words::app_launch_exist_tunnel, runner)));
    p.agent = free_port();
    EXPECT_TRUE(run(tethra::forward_add(c, p.agent, 8100)));
    p.stream = free_port();
    EXPECT_TRUE(run(tethra::forward_add(c, p.stream, 9100)));
    api::Json caps;
    caps["capabilities"]["shouldWaitForQuiescence"] = false;
    auto reply = run(api::post_json(p.base() + "/session", caps));
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
    if (reply) p.sid = api::parse_recv_session(*reply).value_or(api::RecvSession{}).sessionId;
    EXPECT_FALSE(p.sid.empty());
    p.record = std::make_shared<vantrel_iphone_lib::store::DeviceRecord>(pool.executor(), p.udid, "iPhone14,2",
                                                                         "Phone");
    p.record->width = 390;
    p.record->height = 844;
    p.record->scale = 3;
    p.record->wda_port = p.agent;
    p.record->mjpeg_port = p.stream;
    *p.record->session_id.try_lock().value() = p.sid;
    sim->clear_records();
    return p;
  }

  // The program's runtime: the process-wide stores keep their receivers on it between tests.
  vantrel_iphone_lib::runtime::ThreadPoolContext& pool = vantrel_iphone_lib::runtime::program();
  std::unique_ptr<phone_sim::Simulator> sim;
};

}  // namespace device_link_test
