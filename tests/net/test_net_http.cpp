// The HTTP server and client over real sockets on 127.0.0.1: answers, streamed answers, bodies,
// limits, and the stage a failed request reports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/http_client.hpp"
#include "net/http_pool.hpp"
#include "net/http_server.hpp"
#include "net/url.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "utils/runtime.hpp"

namespace asio = boost::asio;
using namespace vantrel_iphone_lib;
using namespace std::chrono_literals;
using vantrel_test::run_blocking;

namespace {

net::HttpRequest make(std::string method, std::string url, std::string body = {}) {
  net::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

net::HttpClientOptions total_limit(std::chrono::milliseconds total) {
  net::HttpClientOptions o;
  o.total_timeout = total;
  return o;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Answers with what it saw: method, target, a chosen header and the body.
asio::awaitable<void> echo_handler(net::HttpExchange& ex) {
  const auto& req = ex.request();
  if (req.path() == "/missing") {
    co_await ex.respond(net::HttpServerResponse::text(404, "nothing here"));
    co_return;
  }
  if (req.path() == "/silent") co_return;  // no answer: the server answers 500
  if (req.path() == "/drop") {
    // Reads the request and goes away without a word.
    co_await ex.body();
    ex.drop();
    co_return;
  }
  if (req.path() == "/slow") {
    co_await sleep_for(100ms);
    co_await ex.respond(net::HttpServerResponse::text(200, "slow"));
    co_return;
  }
  if (req.path() == "/hang") {
    co_await sleep_for(60s);  // far past any client's limit; the server's stop ends the connection
    co_await ex.respond(net::HttpServerResponse::text(200, "late"));
    co_return;
  }
  auto body = co_await ex.body();
  if (!body) co_return;
  net::HttpServerResponse res = net::HttpServerResponse::text(
      200, req.method + " " + req.target + " [" + req.header("X-Probe").value_or("-") + "] " + std::string(*body));
  res.headers.emplace_back("X-Query", req.query_param("q").value_or("-"));
  co_await ex.respond(std::move(res));
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { pool.start(2); }
  void TearDown() override {
    if (server) server->stop();
    server.reset();
    pool.stop();
  }
  void serve(net::HttpHandler handler, net::HttpServerOptions options = {}) {
    auto started = net::HttpServer::start(pool.executor(), std::move(options), std::move(handler));
    ASSERT_TRUE(started) << started.error().message;
    server = std::move(*started);
  }
  std::string url(std::string_view path) { return "http://127.0.0.1:" + std::to_string(server->port()) + std::string(path); }
  net::HttpResult<net::HttpResponse> send(net::HttpRequest req, net::HttpClientOptions opt = {}) {
    return run_blocking(pool.executor(), net::http_send(std::move(req), opt));
  }

  runtime::ThreadPoolContext pool;
  std::unique_ptr<net::HttpServer> server;
};

TEST_F(HttpTest, RequestAndAnswerCarryMethodTargetHeadersAndBody) {
  serve(echo_handler);
  auto req = make("POST", url("/session/x?q=a%20b"), "\"\"");
  req.header("X-Probe", "p1").header("Content-Type", "application/json");
  auto res = send(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->body, "POST /session/x?q=a%20b [p1] \"\"");
  EXPECT_EQ(res->header("x-query"), "a b");
  EXPECT_EQ(res->header("content-type"), "text/plain; charset=utf-8");

  auto missing = send(make("GET", url("/missing")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(missing->reason, "Not Found");
  EXPECT_FALSE(missing->ok());

  auto head = send(make("HEAD", url("/x")));
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->header("Content-Length"), "12");  // of "HEAD /x [-] "
  EXPECT_EQ(head->body, "");

  auto silent = send(make("GET", url("/silent")));
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->status, 500u);
}

// Both connection policies write the same head: a pooled request is put together by hand.
TEST_F(HttpTest, EmptyPostCarriesZeroLengthAndHeaderNamesKeepTheirSpelling) {
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "fresh");
    // A raw server shows the exact bytes the client writes.
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acc.local_endpoint().port();
    std::string seen;
    std::thread raw([&] {
      auto sock = acc.accept();
      std::string buf;
      boost::system::error_code ec;
      asio::read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
      seen = buf;
      asio::write(sock, asio::buffer(std::string("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")), ec);
    });
    auto req = make("POST", "http://127.0.0.1:" + std::to_string(port) + "/wda/lock");
    req.header("Content-Type", "image/png").header("x-Probe", "p");
    net::HttpClientOptions options;
    if (pooled) options.pool = std::make_shared<net::HttpPool>(pool.executor());
    auto res = send(req, options);
    raw.join();
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 204u);
    EXPECT_EQ(seen, "POST /wda/lock HTTP/1.1\r\nContent-Type: image/png\r\nx-Probe: p\r\nHost: 127.0.0.1:" +
                        std::to_string(port) + "\r\nContent-Length: 0\r\n\r\n");
  }
}

// A line break inside a header would end the header early and let the rest go out as a header
// (or a request) of its own: such a request is never sent, whichever way it would go.
TEST_F(HttpTest, LineBreakInTheHeadStopsTheRequestBeforeItIsSent) {
  std::atomic<int> served{0};
  serve([&](net::HttpExchange& ex) -> asio::awaitable<void> {
    ++served;
    co_await ex.respond(net::HttpServerResponse::text(200, "ok"));
  });
  net::HttpClientOptions pooled;
  pooled.pool = std::make_shared<net::HttpPool>(pool.executor());
  auto injected = make("POST", url("/wda/actionKeys"), "{}");
  injected.header("X-Probe", "a\r\nX-Injected: 1");
  auto bad_name = make("GET", url("/x"));
  bad_name.header("X-A\nB", "1");
  for (const auto& req : {injected, bad_name}) {
    for (const auto& options : {net::HttpClientOptions{}, pooled}) {
      auto res = send(req, options);
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().stage, net::HttpStage::prepare);
      EXPECT_TRUE(res.error().request_unsent());
    }
  }
  EXPECT_EQ(served.load(), 0);
  auto fine = send(make("GET", url("/x")), pooled);
  ASSERT_TRUE(fine) << fine.error().message;
  EXPECT_EQ(served.load(), 1);
}

TEST_F(HttpTest, FailuresNameTheirStage) {
  serve(echo_handler);
  // A port bound by a socket that does not listen refuses connections, and no other test can
  // take it meanwhile (a released port could be bound again by a server running in parallel).
  asio::io_context io;
  asio::ip::tcp::socket bound(io, asio::ip::tcp::v4());
  bound.bind({asio::ip::make_address("127.0.0.1"), 0});
  auto dead_port = bound.local_endpoint().port();
  auto refused = send(make("GET", "http://127.0.0.1:" + std::to_string(dead_port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, net::HttpStage::connect);
  EXPECT_TRUE(refused.error().request_unsent());
  EXPECT_EQ(refused.error().message, "Connection refused");

  auto broken = make("GET", url("/"));
  broken.error = Error{"bad body"};
  auto prepared = send(broken);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().stage, net::HttpStage::prepare);
  EXPECT_EQ(prepared.error().message, "bad body");
  EXPECT_TRUE(prepared.error().request_unsent());

  // The server took the request and closed without answering: it may have acted on it.
  auto dropped = send(make("POST", url("/drop"), "{}"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().stage, net::HttpStage::read);
  EXPECT_FALSE(dropped.error().request_unsent());

  // The limit covers connecting and writing too: it is long enough for both on a busy machine,
  // so that it runs out while the answer is awaited.
  auto slow = send(make("GET", url("/hang")), total_limit(2s));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().stage, net::HttpStage::read);
  EXPECT_TRUE(slow.error().timed_out) << slow.error().message;
  EXPECT_FALSE(slow.error().request_unsent());
}

TEST_F(HttpTest, ChunkedRequestBodyAndOversizedBody) {
  net::HttpServerOptions small;
  small.body_limit = 16;
  serve(echo_handler, small);
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), server->port()});
  std::string req =
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"
      "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n0123456789012345678901234567890123456789";
  asio::write(sock, asio::buffer(req));
  std::string got;
  boost::system::error_code ec;
  asio::read(sock, asio::dynamic_buffer(got), ec);  // until the server closes after the 413
  EXPECT_NE(got.find("POST /c [-] abcdefg"), std::string::npos) << got;
  EXPECT_NE(got.find("HTTP/1.1 413"), std::string::npos) << got;
}

// Streams ten numbered parts, then ends (close-delimited or chunked, from the path).
asio::awaitable<void> stream_handler(net::HttpExchange& ex) {
  bool chunked = ex.request().path() == "/chunked";
  net::HttpHeaderList headers{{"Content-Type", "multipart/x-mixed-replace; boundary=b"}};
  auto started = co_await ex.start_stream(200, std::move(headers), chunked);
  if (!started) co_return;
  for (int i = 0; i < 10; ++i) {
    std::string head = "--b\r\n", part = std::to_string(i);
    std::array<std::string_view, 2> pieces;
    pieces[0] = head;
    pieces[1] = part;
    if (!co_await ex.write(std::span<const std::string_view>(pieces.data(), pieces.size()))) co_return;
  }
}

asio::awaitable<std::string> read_stream(std::string url) {
  auto reader = co_await net::HttpStreamReader::open(make("GET", url));
  if (!reader) co_return "open failed: " + reader.error().message;
  std::string all = reader->head().header("Content-Type").value_or("?") + "|";
  for (;;) {
    auto piece = co_await reader->read_some();
    if (!piece) co_return all + "error: " + piece.error().message;
    if (!*piece) break;
    all += **piece;
  }
  co_return all;
}

TEST_F(HttpTest, StreamedAnswersArriveWholeInBothForms) {
  serve(stream_handler);
  std::string expected = "multipart/x-mixed-replace; boundary=b|";
  for (int i = 0; i < 10; ++i) expected += "--b\r\n" + std::to_string(i);
  EXPECT_EQ(run_blocking(pool.executor(), read_stream(url("/close"))), expected);
  EXPECT_EQ(run_blocking(pool.executor(), read_stream(url("/chunked"))), expected);
}

// An endless stream; the test checks that stop() ends it.
asio::awaitable<void> endless_handler(net::HttpExchange& ex) {
  net::HttpHeaderList headers{{"Content-Type", "text/plain"}};
  if (!co_await ex.start_stream(200, std::move(headers))) co_return;
  for (;;) {
    if (!co_await ex.write("tick")) co_return;
    co_await sleep_for(10ms);
  }
}

// Counts the pieces of a streamed answer into `pieces` until it ends: "ended", or what failed.
asio::awaitable<std::string> count_until_end(std::string url, std::shared_ptr<std::atomic<int>> pieces) {
  auto reader = co_await net::HttpStreamReader::open(make("GET", url));
  if (!reader) co_return "open: " + reader.error().message;
  for (;;) {
    auto piece = co_await reader->read_some(5s);
    if (!piece) co_return piece.error().message;
    if (!*piece) co_return "ended";
    ++*pieces;
  }
}

TEST_F(HttpTest, StopClosesLiveStreamsAndRefusesNewConnections) {
  serve(endless_handler);
  auto port = server->port();
  auto pieces = std::make_shared<std::atomic<int>>(0);
  auto future = asio::co_spawn(pool.executor(), count_until_end(url("/"), pieces), asio::use_future);
  // Stop only once the stream is live: a stop before the request is read ends the connection
  // before the stream starts, which is not what this test is about.
  ASSERT_TRUE(vantrel_test::eventually([&] { return *pieces > 0; }));
  EXPECT_EQ(server->connection_count(), 1u);
  server->stop();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), "ended");
  run_blocking(pool.executor(), server->stopped());
  auto after = send(make("GET", "http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().stage, net::HttpStage::connect);
}

TEST_F(HttpTest, AdmitHookClosesConnectionsBeforeReading) {
  std::atomic<bool> open{false};
  net::HttpServerOptions gated;
  gated.admit = [&] { return open.load(); };
  serve(echo_handler, gated);
  auto closed = send(make("POST", url("/session"), "{}"));
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().stage, net::HttpStage::connect);  // accepted, then closed
  open = true;
  auto ok = send(make("GET", url("/x")));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200u);
}

TEST_F(HttpTest, AcceptErrorsAreLoggedSparinglyAndServingGoesOn) {
  vantrel_test::LogCapture log("vantrel_iphone_lib::net=warn,off");
  // A listener of the test's own, bound to its port by number so that it keeps the port while
  // it is not listening; the server is given a copy of it.
  std::uint16_t port = [] {
    asio::io_context io;
    return asio::ip::tcp::acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}).local_endpoint().port();
  }();
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  int kept = ::dup(listener);
  net::HttpServerOptions options;
  options.listening_socket = listener;
  serve(echo_handler, options);

  // Shut down, the listener fails every accept until it listens again; the server tries again
  // every 20 ms and says so once.
  ASSERT_EQ(::shutdown(kept, SHUT_RD), 0);
  ASSERT_TRUE(log.wait_for("accept failed", 10s, "vantrel_iphone_lib::net"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.count("accept failed"), 1u);

  // Listening again: connections are served and the recovery is logged.
  ASSERT_EQ(::listen(kept, 16), 0);
  ::close(kept);
  auto res = send(make("GET", url("/x")));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200u);
  EXPECT_TRUE(log.wait_for("accepting again after", 5s, "vantrel_iphone_lib::net"));
}

// A raw client connection on 127.0.0.1 that writes what it is given and reads what comes.
struct RawConnection {
  explicit RawConnection(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawConnection() { ::close(fd); }
  void send(std::string_view bytes) { (void)!::write(fd, bytes.data(), bytes.size()); }
  // Everything until the server closes (or 10 s pass without a byte).
  std::string read_to_end() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
  int fd;
  bool connected;
};

TEST_F(HttpTest, RequestHeadsAreCappedAndSlowHeadsMakeRoomWhenTheServerIsFull) {
  net::HttpServerOptions options;
  options.head_limit = 1024;
  options.max_connections = 3;
  options.max_queued = 2;
  serve(echo_handler, options);

  // A head past the limit is answered 431 and the connection closed, without waiting for its end.
  RawConnection big(server->port());
  big.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a'));
  EXPECT_TRUE(big.read_to_end().starts_with("HTTP/1.1 431 ")) ;

  // Three connections that never finish their heads fill the server.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server->port()));
    slow.back()->send("GET / HTTP/1.1\r\nX-Half: ");
    ASSERT_TRUE(vantrel_test::eventually([&] { return server->connection_count() == slow.size(); }));
  }
  // A client that sends its request is served all the same: the oldest slow one made room.
  auto served = send(make("GET", url("/x")));
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(served->status, 200u);
  EXPECT_EQ(slow.front()->read_to_end(), "");
  EXPECT_LE(server->connection_count(), 3u);
}

TEST_F(HttpTest, ConnectionsBeyondTheCapWaitTheirTurnAndAFullQueueClosesTheNewest) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  net::HttpServerOptions options;
  options.max_connections = 2;
  options.max_queued = 1;
  serve([release](net::HttpExchange& ex) -> asio::awaitable<void> {
    while (!*release) co_await sleep_for(10ms);
    co_await ex.respond(net::HttpServerResponse::text(200, "served " + ex.request().target));
  }, options);

  // Two requests being handled hold both places; nothing of theirs can be closed to make room.
  std::vector<std::unique_ptr<RawConnection>> clients;
  auto request = [&](const std::string& target) {
    clients.push_back(std::make_unique<RawConnection>(server->port()));
    clients.back()->send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  };
  request("/1");
  request("/2");
  ASSERT_TRUE(vantrel_test::eventually([&] { return server->connection_count() == 2; }));
  request("/3");  // waits in the queue
  ASSERT_TRUE(vantrel_test::eventually([&] { return server->queued_count() == 1; }));
  request("/4");  // finds the queue full
  EXPECT_EQ(clients[3]->read_to_end(), "");
  *release = true;
  for (int i = 0; i < 3; ++i) {
    auto answer = clients[static_cast<std::size_t>(i)]->read_to_end();
    EXPECT_NE(answer.find("served /" + std::to_string(i + 1)), std::string::npos) << "request " << i + 1 << ": " << answer;
  }
  EXPECT_TRUE(vantrel_test::eventually([&] { return server->connection_count() == 0 && server->queued_count() == 0; }));
}

TEST_F(HttpTest, ABurstBeyondTheCapIsServedWholeWhileSlowHeadsMakeRoom) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  net::HttpServerOptions options;
  options.max_connections = 4;
  options.max_queued = 64;
  serve([release](net::HttpExchange& ex) -> asio::awaitable<void> {
    while (!*release) co_await sleep_for(5ms);
    co_await echo_handler(ex);
  }, options);

  // Two heads that never end hold places: one went quiet after its first line, the other keeps
  // sending a byte every few milliseconds, so it often has bytes in flight when it is asked.
  RawConnection quiet(server->port());
  quiet.send("GET / HTTP/1.1\r\nX-Half: ");
  RawConnection trickling(server->port());
  trickling.send("GET / HTTP/1.1\r\nX-Trickle: ");
  ASSERT_TRUE(vantrel_test::eventually([&] { return server->connection_count() == 2; }));
  std::atomic<bool> stop_trickling{false};
  std::thread trickler([&] {
    while (!stop_trickling && ::send(trickling.fd, "a", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(2ms);
  });

  // Whole requests, each sent at once on its own connection, ten times the cap. Held by their
  // handler, they fill the server, and every newcomer asks for room: the two slow heads close,
  // while a request asked whose head sat unread or was taken in already keeps its place.
  std::vector<std::unique_ptr<RawConnection>> burst;
  for (int i = 0; i < 40; ++i) {
    burst.push_back(std::make_unique<RawConnection>(server->port()));
    burst.back()->send("GET /b" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  EXPECT_TRUE(vantrel_test::eventually([&] { return server->queued_count() == burst.size() - 4; }))
      << "queued " << server->queued_count() << ", served " << server->connection_count();
  stop_trickling = true;
  trickler.join();
  *release = true;
  for (std::size_t i = 0; i < burst.size(); ++i) {
    auto answer = burst[i]->read_to_end();
    EXPECT_NE(answer.find("GET /b" + std::to_string(i) + " "), std::string::npos) << "request " << i << ": " << answer;
  }
  EXPECT_TRUE(vantrel_test::eventually([&] { return server->connection_count() == 0 && server->queued_count() == 0; }));
}

TEST_F(HttpTest, FileBodyIsSentWithItsLength) {
  serve(echo_handler);
  vantrel_test::TempDir dir;
  auto file = dir.path() / "photo.png";
  std::string content(100000, 'z');
  std::ofstream(file, std::ios::binary) << content;
  auto req = make("POST", url("/wda/importPhoto"));
  req.header("Content-Type", "image/png");
  auto res = run_blocking(pool.executor(), net::http_send_file(req, file));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "POST /wda/importPhoto [-] " + content);
  auto missing = run_blocking(pool.executor(), net::http_send_file(req, dir.path() / "nope.png"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, net::HttpStage::prepare);
}

TEST(Url, Parsing) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    std::uint16_t port;
    std::string target;
  };
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:8100/session", true, "127.0.0.1", 8100, "/session"},
           {"http://localhost", true, "localhost", 80, "/"},
           {"ws://127.0.0.1:33333?token=a", true, "127.0.0.1", 33333, "/?token=a"},
           {"http://[::1]:81/x", true, "::1", 81, "/x"},
           {"https://example.com/", false, "", 0, ""},
           {"http://127.0.0.1:0/", false, "", 0, ""},
           {"http://127.0.0.1:99999/", false, "", 0, ""},
           {"127.0.0.1:8100", false, "", 0, ""},
       }) {
    auto u = net::parse_url(c.text);
    EXPECT_EQ(u.has_value(), c.ok) << c.text;
    if (!u || !c.ok) continue;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->target, c.target) << c.text;
  }
}

}  // namespace

// A pool keeps one connection per server here: reused while it lasts, the extra one of two
// requests at once closed when it comes back, and the kept one closed once idle past the limit.
TEST_F(HttpTest, KeptConnectionsAreReusedCappedAndClosedWhenIdle) {
  serve(echo_handler);
  net::HttpPoolOptions limits;
  limits.idle_per_origin = 1;
  limits.idle_limit = 200ms;
  auto kept = std::make_shared<net::HttpPool>(pool.executor(), limits);
  net::HttpClientOptions options;
  options.pool = kept;
  for (int i = 0; i < 3; ++i) {
    auto res = send(make("POST", url("/echo"), std::to_string(i)), options);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "POST /echo [-] " + std::to_string(i));
  }
  EXPECT_EQ(kept->idle_connections(), 1u);
  EXPECT_EQ(server->connection_count(), 1u);

  auto a = asio::co_spawn(pool.executor(), net::http_send(make("GET", url("/slow")), options), asio::use_future);
  auto b = asio::co_spawn(pool.executor(), net::http_send(make("GET", url("/slow")), options), asio::use_future);
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  EXPECT_EQ(kept->idle_connections(), 1u);
  EXPECT_TRUE(vantrel_test::eventually([&] { return server->connection_count() == 1; }));

  EXPECT_TRUE(vantrel_test::eventually([&] { return kept->idle_connections() == 0; }));
  EXPECT_TRUE(vantrel_test::eventually([&] { return server->connection_count() == 0; }));
  kept.reset();
}
