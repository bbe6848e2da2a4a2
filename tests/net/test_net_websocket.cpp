// WebSocket sessions over real sockets: upgrade on the HTTP server (accept or refuse from the
// handshake request), messages both ways, one reader and one writer at once, close, stop.
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "net/http_server.hpp"
#include "net/websocket.hpp"
#include "support/async.hpp"
#include "support/raw_ws.hpp"
#include "utils/runtime.hpp"

namespace asio = boost::asio;
using namespace vantrel_iphone_lib;
using namespace std::chrono_literals;
using vantrel_test::run_blocking;

namespace {

// Accepts only the right token and origin; echoes text back with a prefix, and a binary message
// as "bin:<size>"; says "bye" and closes on "quit".
asio::awaitable<void> ws_handler(net::HttpExchange& ex) {
  const auto& req = ex.request();
  if (!req.websocket_upgrade) {
    co_await ex.respond(net::HttpServerResponse::text(426, "upgrade required"));
    co_return;
  }
  if (req.query_param("token") != "s3cret" || req.header("Origin") != "http://127.0.0.1") {
    co_await ex.respond(net::HttpServerResponse::text(403, "forbidden"));
    co_return;
  }
  auto ws = co_await ex.accept_websocket();
  if (!ws) co_return;
  for (;;) {
    auto msg = co_await (*ws)->read();
    if (!msg || !*msg) co_return;
    if ((*msg)->text && (*msg)->data == "quit") {
      co_await (*ws)->write_text("bye");
      co_await (*ws)->close();
      co_return;
    }
    if ((*msg)->text)
      co_await (*ws)->write_text("echo:" + (*msg)->data);
    else
      co_await (*ws)->write_text("bin:" + std::to_string((*msg)->data.size()));
  }
}

net::WsClientOptions good_client() {
  net::WsClientOptions o;
  o.headers.emplace_back("Origin", "http://127.0.0.1");
  return o;
}

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool.start(3);
    auto started = net::HttpServer::start(pool.executor(), net::HttpServerOptions{}, ws_handler);
    ASSERT_TRUE(started) << started.error().message;
    server = std::move(*started);
  }
  void TearDown() override {
    server.reset();
    pool.stop();
  }
  std::string url(std::string_view q) { return "ws://127.0.0.1:" + std::to_string(server->port()) + "/ws" + std::string(q); }

  runtime::ThreadPoolContext pool;
  std::unique_ptr<net::HttpServer> server;
};

asio::awaitable<std::vector<std::string>> talk(std::string url, net::WsClientOptions options) {
  std::vector<std::string> got;
  auto ws = co_await net::ws_connect(url, options);
  if (!ws) co_return std::vector<std::string>{"connect: " + ws.error().message};
  co_await (*ws)->write_text("hello");
  co_await (*ws)->write_binary(std::string(1000, '\0'));
  co_await (*ws)->write_text("quit");
  for (;;) {
    auto msg = co_await (*ws)->read();
    if (!msg) co_return got;
    if (!*msg) {
      got.push_back("<closed>");
      co_return got;
    }
    got.push_back((*msg)->data);
  }
}

TEST_F(WebSocketTest, MessagesBothWaysThenCloseIsSeenAsEnd) {
  auto got = run_blocking(pool.executor(), talk(url("?token=s3cret"), good_client()));
  EXPECT_EQ(got, (std::vector<std::string>{"echo:hello", "bin:1000", "bye", "<closed>"}));
}

TEST_F(WebSocketTest, HandshakeRefusedWithTheHandlersStatus) {
  auto bad_token = run_blocking(pool.executor(), talk(url("?token=wrong"), good_client()));
  EXPECT_EQ(bad_token, std::vector<std::string>{"connect: websocket handshake refused: 403"});
  auto no_origin = run_blocking(pool.executor(), talk(url("?token=s3cret"), net::WsClientOptions{}));
  EXPECT_EQ(no_origin, std::vector<std::string>{"connect: websocket handshake refused: 403"});
}

// One task reads while another writes 200 messages on the same session.
asio::awaitable<int> writer(std::shared_ptr<net::WebSocket> ws) {
  for (int i = 0; i < 200; ++i)
    if (!co_await ws->write_text(std::to_string(i))) co_return i;
  co_return 200;
}

asio::awaitable<int> reader(std::shared_ptr<net::WebSocket> ws) {
  int n = 0;
  while (n < 200) {
    auto msg = co_await ws->read();
    if (!msg || !*msg) break;
    if ((*msg)->data != "echo:" + std::to_string(n)) co_return -n - 1;  // order kept
    ++n;
  }
  co_return n;
}

TEST_F(WebSocketTest, OneReaderAndOneWriterAtOnce) {
  auto ws = run_blocking(pool.executor(), net::ws_connect(url("?token=s3cret"), good_client()));
  ASSERT_TRUE(ws) << ws.error().message;
  auto r = asio::co_spawn(pool.executor(), reader(*ws), asio::use_future);
  auto w = asio::co_spawn(pool.executor(), writer(*ws), asio::use_future);
  ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(r.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(w.get(), 200);
  EXPECT_EQ(r.get(), 200);
}

TEST_F(WebSocketTest, ServerStopEndsLiveSessions) {
  auto ws = run_blocking(pool.executor(), net::ws_connect(url("?token=s3cret"), good_client()));
  ASSERT_TRUE(ws) << ws.error().message;
  auto r = asio::co_spawn(pool.executor(), reader(*ws), asio::use_future);
  for (int i = 0; i < 200 && server->connection_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  server->stop();
  ASSERT_EQ(r.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(r.get(), 0);
}

std::string kind_name(net::WsMessage::Kind kind) {
  switch (kind) {
    case net::WsMessage::Kind::data: return "data";
    case net::WsMessage::Kind::ping: return "ping";
    case net::WsMessage::Kind::pong: return "pong";
    case net::WsMessage::Kind::close: return "close";
  }
  return "?";
}

// Control frames as messages: each comes out of read() as it arrives, before the data message it
// came with; one more than the backlog while the reader is away ends the session.
TEST(WebSocketControlFrames, ComeOutInArrivalOrderAndAFloodEndsTheSession) {
  runtime::ThreadPoolContext pool;
  pool.start(2);
  struct Shared {
    explicit Shared(asio::any_io_executor ex) : hold(ex, asio::steady_timer::time_point::max()) {}
    std::mutex mutex;
    std::vector<std::string> seen;
    asio::steady_timer hold;
    std::string ended;
  };
  auto shared = std::make_shared<Shared>(pool.executor());
  auto handler = [shared](net::HttpExchange& ex) -> asio::awaitable<void> {
    net::WsServerOptions options;
    options.control_messages = true;
    options.control_backlog = 4;
    options.idle_timeout = false;
    auto ws = co_await ex.accept_websocket(options);
    if (!ws) co_return;
    for (;;) {
      auto msg = co_await (*ws)->read();
      if (!msg || !*msg) {
        std::lock_guard lock(shared->mutex);
        shared->ended = msg ? "end" : msg.error().message;
        co_return;
      }
      {
        std::lock_guard lock(shared->mutex);
        shared->seen.push_back(kind_name((*msg)->kind) + ":" + (*msg)->data);
      }
      // The reader is away; the session goes on reading the frames that come meanwhile.
      if ((*msg)->data == "hold") co_await shared->hold.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  auto server = net::HttpServer::start(pool.executor(), net::HttpServerOptions{}, handler);
  ASSERT_TRUE(server);
  auto ws = vantrel_test::RawWs::connect((*server)->port());
  ws->send(vantrel_test::RawWs::kText, "a", false);
  ws->send(vantrel_test::RawWs::kPing, "p1");
  ws->send(vantrel_test::RawWs::kContinuation, "b");
  ws->send(vantrel_test::RawWs::kPong, "p2");
  auto seen = [&] {
    std::lock_guard lock(shared->mutex);
    return shared->seen;
  };
  ASSERT_TRUE(vantrel_test::eventually([&] { return seen().size() == 3; }));
  EXPECT_EQ(seen(), (std::vector<std::string>{"ping:p1", "data:ab", "pong:p2"}));

  // A flood while the reader is away: more control frames than the backlog end the session.
  ws->send(vantrel_test::RawWs::kPing, "hold");
  for (int i = 0; i < 8; ++i) ws->send(vantrel_test::RawWs::kPing, std::to_string(i));
  EXPECT_TRUE(ws->closed_by_peer());
  asio::post(shared->hold.get_executor(), [shared] { shared->hold.cancel(); });
  ASSERT_TRUE(vantrel_test::eventually([&] {
    std::lock_guard lock(shared->mutex);
    return !shared->ended.empty();
  }));
  EXPECT_EQ(shared->ended, "more than 4 control frames waiting to be read");
  pool.stop();
}

// The server's idle limit: a quiet peer is pinged after half of it; one that answers stays and
// is heard afterwards, one that does not is dropped once the whole limit has passed in silence.
TEST(WebSocketIdleLimit, AQuietPeerIsPingedAndDroppedUnlessItAnswers) {
  runtime::ThreadPoolContext pool;
  pool.start(2);
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> heard;  // per session: its messages, then "end" or the error
  };
  auto shared = std::make_shared<Shared>();
  auto handler = [shared](net::HttpExchange& ex) -> asio::awaitable<void> {
    net::WsServerOptions options;
    options.idle_limit = 1s;
    auto ws = co_await ex.accept_websocket(options);
    if (!ws) co_return;
    for (;;) {
      auto msg = co_await (*ws)->read();
      std::lock_guard lock(shared->mutex);
      if (!msg || !*msg) {
        shared->heard.push_back(msg ? "end" : "error");
        co_return;
      }
      shared->heard.push_back((*msg)->data);
    }
  };
  auto server = net::HttpServer::start(pool.executor(), net::HttpServerOptions{}, handler);
  ASSERT_TRUE(server);
  auto heard = [&] {
    std::lock_guard lock(shared->mutex);
    return shared->heard;
  };

  auto silent = vantrel_test::RawWs::connect((*server)->port());
  auto answering = vantrel_test::RawWs::connect((*server)->port());
  auto ping = silent->read(5s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, vantrel_test::RawWs::kPing);
  // The other peer answers every ping while the silent one is dropped, and some time after.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread answer([&] {
    while (!stop) {
      auto frame = answering->read(50ms);
      if (frame && frame->opcode == vantrel_test::RawWs::kPing && answering->send(vantrel_test::RawWs::kPong, ""))
        ++answered;
    }
  });
  EXPECT_TRUE(silent->closed_by_peer(5s));
  ASSERT_TRUE(vantrel_test::eventually([&] { return heard().size() == 1; }));
  std::this_thread::sleep_for(1500ms);
  stop = true;
  answer.join();
  EXPECT_GE(answered.load(), 1);
  ASSERT_TRUE(answering->send_text("still here"));
  ASSERT_TRUE(vantrel_test::eventually([&] { return heard().size() == 2; }));
  EXPECT_EQ(heard()[1], "still here");
  server->reset();
  pool.stop();
}

// A listener-only stop: new connections are refused, open sessions go on, also once the server
// object is gone.
TEST_F(WebSocketTest, StopListeningKeepsOpenSessions) {
  auto ws = run_blocking(pool.executor(), net::ws_connect(url("?token=s3cret"), good_client()));
  ASSERT_TRUE(ws) << ws.error().message;
  auto port = server->port();
  server->stop_listening();
  run_blocking(pool.executor(), server->stopped());
  server.reset();
  auto refused = run_blocking(pool.executor(), net::ws_connect("ws://127.0.0.1:" + std::to_string(port) + "/ws?token=s3cret", good_client()));
  EXPECT_FALSE(refused);
  EXPECT_TRUE(run_blocking(pool.executor(), (*ws)->write_text("still")));
  auto echo = run_blocking(pool.executor(), (*ws)->read());
  ASSERT_TRUE(echo && *echo);
  EXPECT_EQ((*echo)->data, "echo:still");
}

}  // namespace
