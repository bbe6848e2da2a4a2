/*
 * Gives each test its own thread pool and simulator, and drives that simulator through real
 * loopback sockets. Helper lines go out on a blocking socket in the calling thread, while HTTP
 * requests run on the pool and the test thread waits for them. bring_up joins the two paths:
 * helper lines mount the image, launch the agent and open the forwards, and only then can the
 * session request travel through the forwarded port. The pool therefore has to be started before
 * the first HTTP call.
 */
#pragma once
// Shared by the simulator's tests: a simulator on free ports, a blocking helper-line client, and
// a phone brought up the way the device link brings one up (image, agent, two forwards, session).

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "phone_sim/simulator.hpp"
#include "support/async.hpp"
#include "utils/runtime.hpp"

namespace sim_test {

namespace asio = boost::asio;
namespace net = vantrel_iphone_lib::net;
using namespace std::chrono_literals;

// Writes one line to the helper and reads the reply to the end of the stream. "refused" when no
// connection could be made.
inline std::string helper_line(std::uint16_t port, const std::string& line) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "refused";
  asio::write(sock, asio::buffer(line), ec);
  std::string reply;
  // The read ends only when the helper closes the connection, and that end also arrives as an
  // error in ec, so the code is ignored. A connection closed without an answer gives an empty
  // string.
  asio::read(sock, asio::dynamic_buffer(reply), ec);
  return reply;
}

// Binding to port 0 lets the system pick the port. The acceptor closes on return, so the port is
// free but not reserved; use it soon.
inline std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acc.local_endpoint().port();
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so the predicate runs at least once even with a zero limit.
  return pred();
}

inline phone_sim::PhoneSpec spec(std::string udid, std::string version = "17.2",
                                  std::string product_type = "iPhone14,2", std::string name = {}) {
  phone_sim::PhoneSpec s;
  s.udid = std::move(udid);
  s.version = std::move(version);
  s.product_type = std::move(product_type);
  s.name = std::move(name);
  return s;
}

inline net::HttpRequest request(std::string method, std::string url, std::string body = {}) {
  net::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  // A test that sends a body of another type has to clear the headers first.
  if (!r.body.empty()) r.header("Content-Type", "application/json");
  return r;
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool.start(2);
    auto started = phone_sim::Simulator::start(options());
    // A fatal failure here makes gtest skip the test body, so tests can use sim without checking
    // it.
    ASSERT_TRUE(started) << started.error().message;
    sim = std::move(*started);
  }
  void TearDown() override {
    sim.reset();
    pool.stop();
  }
  // Called from SetUp rather than a constructor, so a derived fixture's override takes effect.
  virtual phone_sim::SimOptions options() {
    phone_sim::SimOptions o;
    o.reboot_time = 300ms;
    return o;
  }
  std::string line(const std::string& text) { return helper_line(sim->helper_port(), text); }

  net::HttpResult<net::HttpResponse> http(net::HttpRequest req) {
    return vantrel_test::run_blocking(pool.executor(), net::http_send(std::move(req)));
  }

  struct Ports {
    std::uint16_t agent = 0, stream = 0;
    std::string sid;
    std::string base() const { return "http://127.0.0.1:" + std::to_string(agent); }
  };
  // Image, agent launch in the form the phone's version needs, both forwards, and a session.
  Ports bring_up(const std::string& udid) {
    Ports p;
    auto snap = sim->phone(udid);
    EXPECT_TRUE(snap);
    // stoi stops at the first dot: "16.7.10" gives 16.
    auto major = std::stoi(snap->spec.version);
    EXPECT_EQ(line("IMAGE, IMPORT_EXIST, " + udid + "\n"), "OKAY");
    std::string runner = ", com.facebook.WebDriverAgentRunner.xctrunner\n";
    if (major >= 17) {
      line("TUNNEL, START\n");
      EXPECT_EQ(line("APP, LAUNCH_EXIST_TUNNEL, " + udid + runner), "OKAY");
    } else if (major >= 15) {
      EXPECT_EQ(line("APP, LAUNCH_EXIST, " + udid + runner), "OKAY");
    } else {
      EXPECT_EQ(line("WDA, LAUNCH, " + udid + "\n"), "OKAY");
    }
    p.agent = free_port();
    EXPECT_EQ(line("FORWARD, ADD, " + udid + ", " + std::to_string(p.agent) + ", 8100\n"), "OKAY");
    p.stream = free_port();
    EXPECT_EQ(line("FORWARD, ADD, " + udid + ", " + std::to_string(p.stream) + ", 9100\n"), "OKAY");
    auto res = http(request("POST", p.base() + "/session", R"({"capabilities":{"shouldWaitForQuiescence":false}})"));
    EXPECT_TRUE(res && res->status == 200);
    // A reply without the field leaves sid empty, which callers can assert on.
    if (res) p.sid = nlohmann::json::parse(res->body).value("sessionId", "");
    return p;
  }

  vantrel_iphone_lib::runtime::ThreadPoolContext pool;
  std::unique_ptr<phone_sim::Simulator> sim;
};

}  // namespace sim_test
