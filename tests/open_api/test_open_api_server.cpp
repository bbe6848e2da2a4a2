// The Open API server over real sockets: starting, stopping and closing the listener, the ids of
// connections, who may connect, the routing of messages to connections, and what one misbehaving
// peer cannot do to the others.
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "open_api_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace vantrel_test;
using namespace vantrel_iphone_lib;
using open_api::ToResult;
using open_api::WsResponse;

constexpr const char* kNoSuch = R"({"action":"nosuch"})";
const std::string kInvalidAction = R"({"code":10001,"message":"无效的action","data":null})";

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// A reply addressed to connection `to` whose message names it, as a reader would send it.
ToResult note(std::string from, std::string to, bool is_from, std::string text) {
  ToResult m;
  m.from = std::move(from);
  m.to = std::move(to);
  m.is_from = is_from;
  m.response = WsResponse::fail(std::move(text));
  return m;
}

class OpenApiServer : public OpenApiFixture {
 protected:
  void send(ToResult m, std::string sender = "x") {
    run_blocking(pool.executor(), api->open_api_send_message(std::move(m), sender));
  }
  // The next frame the client gets is `marker` (sent now): nothing else came before it.
  void expect_nothing_more(RawWs& ws, const std::string& id) {
    send(note(id, id, true, "marker"));
    EXPECT_EQ(ws.read_text(), fail("marker"));
  }
};

TEST_F(OpenApiServer, ConnectTwiceBindsOnceAndAScriptGetsItsAnswer) {
  LogCapture log;
  start();
  ASSERT_TRUE(api->open_api_ws_connect());
  EXPECT_EQ(api->port(), port);
  EXPECT_EQ(log.count("open api websocket server is conn....."), 1u);
  EXPECT_EQ(log.count("open api result ok"), 2u);
  auto ws = script();
  EXPECT_EQ(ask(*ws, kNoSuch), kInvalidAction);
}

TEST_F(OpenApiServer, ATakenPortIsRejectedUntilItIsFree) {
  LogCapture log;
  Settings settings;
  settings.port = free_port();
  auto held = std::make_unique<boost::asio::io_context>();
  auto holder = std::make_unique<boost::asio::ip::tcp::acceptor>(
      *held, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), settings.port});
  api.emplace(OpenApi::create(pool.executor(), settings));
  auto refused = api->open_api_ws_connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "openapi.portError");
  EXPECT_TRUE(log.contains("open api websocket connect failed: openapi.portError"));
  EXPECT_TRUE(log.contains("绑定端口 127.0.0.1:" + std::to_string(settings.port) + " 失败， err:"));
  EXPECT_FALSE(api->port());
  holder.reset();
  ASSERT_TRUE(api->open_api_ws_connect());
  EXPECT_EQ(api->port(), settings.port);
}

TEST_F(OpenApiServer, StoppedListenerRefusesNewConnectionsAndKeepsOpenOnes) {
  Settings settings;
  settings.port = free_port();
  settings.page_origins = {kPageOrigin};
  api.emplace(OpenApi::create(pool.executor(), settings));
  // Stopping before anything listens, or twice, does nothing.
  run_blocking(pool.executor(), api->stop_open_api_listener());
  ASSERT_TRUE(api->open_api_ws_connect());
  port = settings.port;
  auto kept = script();

  run_blocking(pool.executor(), api->stop_open_api_listener());
  run_blocking(pool.executor(), api->stop_open_api_listener());
  EXPECT_FALSE(api->port());
  EXPECT_THROW(RawWs::open(port), std::runtime_error);
  EXPECT_EQ(ask(*kept, kNoSuch), kInvalidAction);

  ASSERT_TRUE(api->open_api_ws_connect());
  EXPECT_EQ(api->port(), port);
  auto fresh = script();
  EXPECT_EQ(ask(*fresh, kNoSuch), kInvalidAction);
  EXPECT_EQ(ask(*kept, kNoSuch), kInvalidAction);
}

TEST_F(OpenApiServer, WhileClosedNewConnectionsAreHeldThenDroppedWithoutTakingAnId) {
  GatedSleep gate;
  Settings settings;
  settings.sleep = gate.sleeper();
  start(settings);
  auto first = script();  // id 0
  api->open_api_ws_closed();
  auto held = RawWs::open(port);
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  EXPECT_EQ(gate.asked(), std::vector<std::chrono::milliseconds>{100ms});

  // The held connection keeps nobody else out once the server is open again.
  ASSERT_TRUE(api->open_api_ws_connect());
  auto second = script();
  EXPECT_EQ(ask(*second, kNoSuch), kInvalidAction);
  gate.open();
  EXPECT_EQ(held->handshake(), 0);  // closed without an answer

  // The held connection took no id: the second is "1".
  send(note("1", "1", true, "to one"));
  EXPECT_EQ(second->read_text(), fail("to one"));
}

TEST_F(OpenApiServer, OnlyScriptsAndThePagesOwnOriginMayConnect) {
  LogCapture log;
  start();
  struct Case {
    std::optional<std::string> origin;
    int status;
  };
  const Case cases[] = {
      {std::nullopt, 101},
      {kPageOrigin, 101},
      {"http://elsewhere.example", 403},
      {"null", 403},
      {"APP://localhost", 403},
      {"", 403},
  };
  std::vector<std::unique_ptr<RawWs>> open;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)"));
    auto before = api->connection_count();
    auto ws = RawWs::open(port);
    EXPECT_EQ(ws->handshake(c.origin), c.status);
    if (c.status == 101) {
      EXPECT_TRUE(eventually([&] { return api->connection_count() == before + 1; }));
      open.push_back(std::move(ws));
    }
  }
  EXPECT_EQ(log.count("=====> listener accept accept_async stream err: origin"), 4u);
  // A plain HTTP request is no handshake either.
  auto plain = RawWs::open(port);
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(plain->fd(), get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  EXPECT_TRUE(plain->closed_by_peer());
  EXPECT_TRUE(log.contains("=====> listener accept accept_async stream err: not a WebSocket handshake"));
  // The refused ones took no id: the next connection is "2".
  auto next = script();
  send(note("2", "2", true, "to two"));
  EXPECT_EQ(next->read_text(), fail("to two"));
}

TEST_F(OpenApiServer, MessagesGoToTheConnectionsTheyName) {
  LogCapture log;
  start();
  auto c0 = script();
  auto c1 = script();
  auto c2 = script();
  // is_from with equal ids: once, to the source.
  send(note("1", "1", true, "a"));
  EXPECT_EQ(c1->read_text(), fail("a"));
  expect_nothing_more(*c1, "1");
  // is_from with different ids: to both.
  send(note("1", "2", true, "b"));
  EXPECT_EQ(c1->read_text(), fail("b"));
  EXPECT_EQ(c2->read_text(), fail("b"));
  // Not is_from: to `to` only, and nowhere when the ids are equal.
  send(note("0", "2", false, "c"));
  EXPECT_EQ(c2->read_text(), fail("c"));
  send(note("0", "0", false, "d"));
  expect_nothing_more(*c0, "0");
  expect_nothing_more(*c1, "1");
  expect_nothing_more(*c2, "2");
  // An id nobody has: dropped after a debug line.
  send(note("7", "9", true, "e"));
  EXPECT_TRUE(log.contains("Source channel information not found 7"));
  EXPECT_TRUE(log.contains("Web channel information not found 9"));
}

TEST_F(OpenApiServer, ListensOnLoopbackOnly) {
  start();
  std::optional<in_addr> other;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (auto* a = list; a && !other; a = a->ifa_next)
      if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
        auto address = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) != 127) other = address;
      }
    ::freeifaddrs(list);
  }
  if (!other) GTEST_SKIP() << "this machine has no address besides loopback";
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::address_v4(ntohl(other->s_addr)), port}, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

TEST_F(OpenApiServer, ASilentPeerHoldsUpNoHandshake) {
  Settings settings;
  settings.handshake_timeout = std::chrono::minutes(10);
  start(settings);
  auto silent = RawWs::open(port);
  auto half = RawWs::open(port);
  const std::string partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ::send(half->fd(), partial.data(), partial.size(), MSG_NOSIGNAL);
  auto ws = script();
  EXPECT_EQ(ask(*ws, kNoSuch), kInvalidAction);
}

TEST_F(OpenApiServer, AnOversizedMessageEndsOnlyItsConnection) {
  Settings settings;
  settings.message_limit = 4096;
  start(settings);
  auto big = script();
  auto other = script();
  ASSERT_TRUE(big->send_text(R"({"action":")" + std::string(5000, 'x') + R"("})"));
  auto frame = big->read();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, RawWs::kClose);
  EXPECT_TRUE(big->closed_by_peer());
  EXPECT_TRUE(eventually([&] { return api->connection_count() == 1; }));
  EXPECT_EQ(ask(*other, kNoSuch), kInvalidAction);
  // A message just under the limit is read.
  EXPECT_EQ(ask(*other, R"({"action":")" + std::string(4000, 'x') + R"("})"), kInvalidAction);
}

}  // namespace
