// The pushed-message receiver against service-sim's event stream: the marker table, the events it
// sends, reconnecting after the stream ends or breaks, and a sign-in or sign-out re-opening it at once.
#include <gtest/gtest.h>

#include "secure/api.hpp"
#include "secure/events.hpp"
#include "services/service_fixture.hpp"
#include "support/log_capture.hpp"
#include "utils/str_util.hpp"

using namespace vantrel_iphone_lib;
using namespace service_test;
namespace sa = secure::api;

namespace {

TEST(EventMarkers, EachPieceIsTestedAsAWhole) {
  struct Case {
    std::string chunk;
    std::optional<std::string> event;
    bool pause = false;
  };
  const std::string ticket = R"({"id":7,"text":"已回复"})";
  std::vector<Case> cases = {
      {"data:ticket_reply@" + ticket + "\n\n", "ticket_reply@@" + ticket},
      {"data:client_notice@" + ticket + "\n\n", "client_notice@@" + ticket + "\n\n"},
      {"data:ticket_reply@1\n\ndata:client_notice@2\n\n", "ticket_reply@@1\n\ndata:client_notice@2"},
      {"data:无效token\n\n", "client_token@@invalid"},
      {"data:heartbeat\n\n", std::nullopt},
      {"data:connected\n\n", "network_status@@connected"},
      {"<html>502 Bad Gateway</html>", "network_status@@disconnected", true},
      {"Bad data:Gateway", "network_status@@disconnected", true},
  };
  // A multi-byte character of a marker cut between two pieces is no marker.
  const std::string marker = "data:无效token\n\n";
  cases.push_back({utils::str_util::to_utf8_lossy(marker.substr(0, 6)), "network_status@@connected"});
  cases.push_back({utils::str_util::to_utf8_lossy(marker.substr(6)), "network_status@@connected"});
  for (const auto& c : cases) {
    auto outcome = sa::classify_chunk(c.chunk);
    EXPECT_EQ(outcome.event, c.event) << c.chunk;
    EXPECT_EQ(outcome.pause, c.pause) << c.chunk;
  }
  EXPECT_EQ(sa::event_params_json("B", "C", "T"),
            R"({"brand_code":"B","computer_id":"C","token":"T","cur_version":"3.5.59"})");
}

class Receiver : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    auto s = sa::default_receiver_settings();
    s.pause = 300ms;
    s.read_limit = 2s;
    s.brand_code = [] { return Result<std::string>("QBRTN4K2PX"); };
    s.computer_id = [] { return std::string(32, 'a'); };
    s.token = [this] {
      std::lock_guard lock(mutex);
      return token;
    };
    s.send = [this](std::string text) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mutex);
      sent.push_back(std::move(text));
      co_return;
    };
    sa::use_receiver_settings(s);
    sa::events_reconnect().store(false);
  }
  void TearDown() override {
    if (task) task.cancel();
    sim->stop();
    for (int i = 0; i < 100 && task && !task.finished(); ++i) std::this_thread::sleep_for(20ms);
    sa::use_receiver_settings(sa::default_receiver_settings());
    ServiceTest::TearDown();
  }
  void start() { task = runtime::spawn(pool.executor(), sa::run_receive_event(), "receive_event"); }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex);
    return sent;
  }
  // Waits until `text` has been sent `count` times in all.
  bool wait_sent(const std::string& text, std::size_t count = 1) {
    for (int i = 0; i < 500; ++i) {
      auto e = events();
      if (static_cast<std::size_t>(std::ranges::count(e, text)) >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::vector<service_sim::RequestRecord> attempts() const { return records(Service::account, "/events"); }

  std::mutex mutex;
  std::string token;
  std::vector<std::string> sent;
  runtime::TaskHandle task;
};

const std::string kConnected = "network_status@@connected";
const std::string kDisconnected = "network_status@@disconnected";

TEST_F(Receiver, StreamsEventsAndReconnectsAfterTheEndWithoutAStatusEvent) {
  token = "secret-token";
  start();
  ASSERT_TRUE(wait_sent(kConnected));
  // The log event blanks the token; the request carries it, encrypted, with the stream's headers.
  EXPECT_EQ(events().front(), "log@@receive_event param:" + sa::event_params_json("QBRTN4K2PX", std::string(32, 'a'), ""));
  auto first = attempts().at(0).request;
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.header("Accept"), "text/event-stream");
  EXPECT_EQ(first.record_text("token"), "secret-token");
  EXPECT_EQ(first.record_text("cur_version"), "3.5.59");
  for (const auto& e : events()) EXPECT_FALSE(e.contains("secret-token")) << e;

  ASSERT_EQ(sim->push_event("data:client_notice@{\"n\":1}\n\n"), 1u);
  ASSERT_TRUE(wait_sent("client_notice@@{\"n\":1}\n\n"));
  ASSERT_GE(sim->push_event("data:ticket_reply@{\"t\":2}\n\n"), 1u);
  ASSERT_TRUE(wait_sent("ticket_reply@@{\"t\":2}"));

  ASSERT_EQ(sim->end_event_streams(), 1u);
  ASSERT_TRUE(wait_sent(kConnected, 2)) << "a new stream after the end";
  auto e = events();
  EXPECT_EQ(std::ranges::count(e, kDisconnected), 0) << "the end of a stream sends no status event";
  auto tries = attempts();
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_NE(tries[0].request.header("X-Request-ID"), tries[1].request.header("X-Request-ID"));
  EXPECT_EQ(tries[1].request.header("X-Request-ID")->size(), 36u);
}

TEST_F(Receiver, ABrokenStreamOrRefusedRequestReportsDisconnectedAndRecovers) {
  start();
  ASSERT_TRUE(wait_sent(kConnected));
  ASSERT_EQ(sim->drop_event_streams(), 1u);
  ASSERT_TRUE(wait_sent(kDisconnected));
  ASSERT_TRUE(wait_sent(kConnected, 2));
  auto tries = attempts();
  ASSERT_EQ(tries.size(), 2u);
  // A read error waits two pauses before the next attempt (a lower bound only).
  EXPECT_GE(tries[1].received - tries[0].received, 600ms);

  vantrel_test::LogCapture log;
  sim->refuse_connections(Service::account, 2);
  ASSERT_EQ(sim->drop_event_streams(), 1u);
  ASSERT_TRUE(wait_sent(kConnected, 3)) << "back after refused connections";
  EXPECT_TRUE(log.contains("event connection error: ", sa::kLogTarget));

  // A 502 error page is read as the stream: disconnected, then connected again after its end.
  sim->set_fault(Service::account, "/events", [] {
    service_sim::Fault f;
    f.status = 502;
    f.body = "Bad Gateway";
    f.times = 1;
    return f;
  }());
  ASSERT_EQ(sim->drop_event_streams(), 1u);
  ASSERT_TRUE(wait_sent(kDisconnected, 4));
  ASSERT_TRUE(wait_sent(kConnected, 4));
}

TEST_F(Receiver, ASignInReopensTheStreamAtOnceAndLosesNoPiece) {
  // A silent stream would only end after a minute: the new stream must not wait for that, nor for
  // the next piece on the old one.
  auto s = sa::receiver_settings();
  s.read_limit = 60s;
  sa::use_receiver_settings(s);
  start();
  ASSERT_TRUE(wait_sent(kConnected));
  {
    std::lock_guard lock(mutex);
    token = "after-sign-in";
  }
  sa::request_events_reconnect();
  ASSERT_TRUE(wait_sent(kConnected, 2)) << "the stream was not re-opened by the sign-in alone";
  auto tries = attempts();
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_EQ(tries[0].request.record_text("token"), "");
  EXPECT_EQ(tries[1].request.record_text("token"), "after-sign-in");
  EXPECT_FALSE(sa::events_reconnect().load());
  // The first thing pushed to the new session arrives (the service may not have seen the old
  // stream close yet).
  ASSERT_GE(sim->push_event("data:client_notice@{\"n\":1}\n\n"), 1u);
  ASSERT_TRUE(wait_sent("client_notice@@{\"n\":1}\n\n"));
  EXPECT_EQ(std::ranges::count(events(), kDisconnected), 0) << "closing the old stream is no outage";

  // A sign-out, then a piece arriving before the waker dropped the stream: the piece still counts,
  // and the stream is re-opened after it.
  {
    std::lock_guard lock(mutex);
    token.clear();
  }
  sa::events_reconnect().store(true);
  ASSERT_GE(sim->push_event("data:ticket_reply@{\"t\":2}\n\n"), 1u);
  ASSERT_TRUE(wait_sent("ticket_reply@@{\"t\":2}"));
  ASSERT_TRUE(wait_sent(kConnected, 3));
  EXPECT_EQ(attempts().at(2).request.record_text("token"), "");
}

TEST_F(Receiver, ASignInCutsThePauseAfterAFailedRequestShort) {
  auto s = sa::receiver_settings();
  s.pause = 60s;
  sa::use_receiver_settings(s);
  sim->refuse_connections(Service::account, 1);
  start();
  ASSERT_TRUE(wait_sent(kDisconnected));
  sa::request_events_reconnect();
  ASSERT_TRUE(wait_sent(kConnected)) << "still pausing after a sign-in";
  EXPECT_EQ(attempts().size(), 1u);
}

TEST_F(Receiver, WithoutAnAccountAddressItEndsOnceWithItsReason) {
  auto changed = settings;
  changed.account.clear();
  use(changed);
  vantrel_test::LogCapture log;
  start();
  for (int i = 0; i < 200 && !task.finished(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(log.contains("接收推送消息错误: ", "vantrel_iphone_lib"));
  EXPECT_TRUE(attempts().empty());
}

}  // namespace
