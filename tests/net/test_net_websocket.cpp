// WebSocket sessions over real sockets: upgrade on the HTTP server (accept or refuse from the
// handshake request), messages both ways, one reader and one writer at once, close, stop.
#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "net/http_server.hpp"
#include "net/websocket.hpp"
#include "support/async.hpp"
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

}  // namespace
