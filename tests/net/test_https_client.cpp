// The HTTPS client against real TLS servers on 127.0.0.1: verified exchanges with the headers in
// order, what it refuses to trust, its limits, streamed replies, and the form bodies it sends.
#include <atomic>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/form.hpp"
#include "net/http_server.hpp"
#include "net/https_client.hpp"
#include "net/tcp_server.hpp"
#include "service_sim/material.hpp"
#include "service_sim/wire.hpp"
#include "support/async.hpp"
#include "support/support.hpp"
#include "utils/runtime.hpp"

namespace asio = boost::asio;
using namespace vantrel_iphone_lib;
using namespace std::chrono_literals;

namespace {

// as_tuple hands the wait's error code back as a value, so a timer that is cut short resumes the
// wait without throwing.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pool starts first because serve() and send() both run their work on its executor.
    pool.start(3);
    auto made = service_sim::issue_certificate({"127.0.0.1", "localhost"});
    ASSERT_TRUE(made) << made.error().message;
    issued = std::move(*made);
    ca_file = (dir.path() / "ca.pem").string();
    // The stream is a temporary: it is destroyed at the end of this statement, so the file is
    // flushed and closed before a client opens it.
    std::ofstream(ca_file) << issued.ca_certificate;
  }
  void TearDown() override {
    // The server goes before the pool because its coroutines run on the pool's threads.
    server.reset();
    pool.stop();
  }

  // A TLS server answering with `handler`, on `address`.
  void serve(net::HttpHandler handler, std::string address = "127.0.0.1", bool tls = true) {
    // No port is chosen here; url() asks the started server which one it got.
    net::HttpServerOptions o;
    o.address = std::move(address);
    if (tls) o.tls = net::TlsIdentity{issued.certificate, issued.private_key};
    auto started = net::HttpServer::start(pool.executor(), o, std::move(handler));
    ASSERT_TRUE(started) << started.error().message;
    server = std::move(*started);
  }
  // Needs a successful serve() first, since it dereferences server.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(server->port()) + path;
  }
  net::HttpsOptions options() const {
    net::HttpsOptions o;
    // Trusting the fixture's own CA is what lets its server certificate verify. Tests of refusals
    // start from these options and change one of them.
    o.ca_file = ca_file;
    return o;
  }
  Result<net::HttpResponse> send(net::HttpsRequest r, net::HttpsOptions o) {
    // The test thread waits here while the request runs on the pool, where the server's handler
    // runs too.
    return vantrel_test::run_blocking(pool.executor(), net::https_send(std::move(r), std::move(o)));
  }

  runtime::ThreadPoolContext pool;
  vantrel_test::TempDir dir;
  service_sim::Issued issued;
  std::string ca_file;
  std::unique_ptr<net::HttpServer> server;
};

TEST_F(HttpsClientTest, SendsVerifiedRequestsWithTheHeadersInOrder) {
  std::mutex m;
  std::vector<net::HttpServerRequest> seen;
  std::vector<std::string> bodies;
  serve([&](net::HttpExchange& ex) -> asio::awaitable<void> {
    auto body = co_await ex.body();
    {
      // Handlers run on pool threads, so the two vectors share this lock. The block ends before
      // respond() is awaited: a coroutine may resume on another thread, and a mutex must be
      // unlocked by the thread that locked it.
      std::lock_guard lock(m);
      seen.push_back(ex.request());
      // The "?" stands for a body that could not be read, which keeps a failed read apart from the
      // empty body expected later.
      bodies.emplace_back(body ? *body : "?");
    }
    net::HttpServerResponse r;
    r.status = 201;
    r.headers = {{"X-Answer", "yes"}};
    r.body = std::string(100000, 'z');
    co_await ex.respond(std::move(r));
  });
  net::HttpsRequest post;
  post.method = "POST";
  post.url = url("/form?x=1");
  post.headers = {{"User-Agent", "serial"}, {"timestamp", "1"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  post.body = std::string(2 * 1024 * 1024, 'a');  // large enough that curl would otherwise ask Expect: 100-continue
  auto reply = send(post, options());
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 201u);
  EXPECT_EQ(reply->reason, "Created");
  EXPECT_EQ(reply->header("X-Answer"), "yes");
  EXPECT_EQ(reply->body.size(), 100000u);

  post.body = "";  // an empty form keeps its type and says its length
  ASSERT_TRUE(send(post, options()));

  // No lock is needed any more: both replies are in, and the handler records a request before it
  // answers it.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/form?x=1");
    EXPECT_EQ(r.header("Accept"), "*/*");
    // Sending Expect would make the client wait for an interim answer before the body, so the
    // header must be absent even for the 2 MiB post.
    EXPECT_FALSE(r.header("Expect"));
    std::vector<std::string> order;
    // Other headers, such as Accept, may stand between these three; what counts is the order and
    // exact spelling of the ones the test set.
    for (const auto& [name, value] : r.headers)
      if (name == "User-Agent" || name == "timestamp" || name == "Content-Type") order.push_back(name);
    EXPECT_EQ(order, (std::vector<std::string>{"User-Agent", "timestamp", "Content-Type"}));
  }
  EXPECT_EQ(bodies[0].size(), 2u * 1024 * 1024);
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(bodies[1], "");
}

TEST_F(HttpsClientTest, PlainHttpOnlyTowardsThisMachine) {
  serve(
      [](net::HttpExchange& ex) -> asio::awaitable<void> {
        co_await ex.respond(net::HttpServerResponse::text(200, "plain"));
      },
      "127.0.0.1", false);
  net::HttpsRequest get;
  get.url = "http://localhost:" + std::to_string(server->port()) + "/";
  // Default options are enough here, as an exchange without TLS has no certificate to check
  // against a CA file.
  auto reply = send(get, {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "plain");

  // In turn: a remote address, a remote name, a foreign scheme that stays refused although its
  // host is loopback, and text that is no URL.
  for (std::string address : {"http://192.0.2.1/x", "http://example.com/x", "ftp://127.0.0.1/x", "no address"}) {
    get.url = address;
    auto refused = send(get, {});
    ASSERT_FALSE(refused) << address;
    EXPECT_NE(refused.error().message.find(address), std::string::npos) << refused.error().message;
  }
}

// Each way the client must refuse a service, with a text that says why.
TEST_F(HttpsClientTest, RefusesWhatItCannotTrustAndWhatRunsOver) {
  serve(
      [](net::HttpExchange& ex) -> asio::awaitable<void> {
        auto path = std::string(ex.request().path());
        net::HttpServerResponse r = net::HttpServerResponse::text(200, "ok");
        if (path == "/big") r.body = std::string(5000, 'b');
        // Ten times the 300 ms the client allows in its case below, so the client gives up long
        // before the answer.
        if (path == "/slow") co_await pause(3s);
        if (path == "/to-http") {
          r.status = 302;
          // The client has to turn down the redirect itself: the error is expected to speak of the
          // redirect, not of a failed connection to this port.
          r.headers = {{"Location", "http://127.0.0.1:1/plain"}};
        }
        co_await ex.respond(std::move(r));
      });
  // The same service on a loopback address its certificate does not name.
  net::HttpServerOptions o;
  o.address = "127.0.0.2";
  // Reusing the fixture's identity keeps the issuer trusted, so the host name is the one thing
  // wrong with this server.
  o.tls = net::TlsIdentity{issued.certificate, issued.private_key};
  auto unnamed = net::HttpServer::start(pool.executor(), o, [](net::HttpExchange& ex) -> asio::awaitable<void> {
    co_await ex.respond(net::HttpServerResponse::text(200, "ok"));
  });
  ASSERT_TRUE(unnamed) << unnamed.error().message;
  auto unnamed_url = "https://127.0.0.2:" + std::to_string((*unnamed)->port()) + "/ok";

  auto other = service_sim::issue_certificate({"127.0.0.1"});
  ASSERT_TRUE(other);
  auto other_ca = (dir.path() / "other-ca.pem").string();
  // No server here uses this authority. A client given this file lacks the issuer of the fixture's
  // certificate and must reject it.
  std::ofstream(other_ca) << other->ca_certificate;

  // A listener that takes the connection and never says a word: the TLS handshake never ends.
  auto mute = net::TcpServer::start(pool.executor(), "127.0.0.1", 0,
                                    [](std::shared_ptr<net::TcpConnection> c) -> asio::awaitable<void> {
                                      // The suspended coroutine owns a share of the connection,
                                      // which keeps it open and silent until the client gives up.
                                      co_await c->wait_closed();
                                    });
  ASSERT_TRUE(mute);

  struct Case {
    std::string name;
    std::string url;
    net::HttpsOptions options;
    // Must be written in lower case, because the message is lowered before the search.
    std::string expected;  // in the error text
  };
  // Applies one change to a fresh copy of the working options, so a case fails for that change and
  // no setting leaks into the next.
  auto with = [&](auto change) {
    auto o = options();
    change(o);
    return o;
  };
  std::vector<Case> cases = {
      {"another host name", unnamed_url, options(), "host name '127.0.0.2'"},
      {"another authority", url("/ok"), with([&](auto& o) { o.ca_file = other_ca; }), "certificate"},
      {"handshake never answers", "https://127.0.0.1:" + std::to_string((*mute)->port()) + "/",
       with([](auto& o) { o.connect_timeout = 500ms; }), "time"},
      {"reply over the limit", url("/big"), with([](auto& o) { o.reply_limit = 1000; }), "larger than 1000 bytes"},
      {"request over its time", url("/slow"), with([](auto& o) { o.timeout = 300ms; }), "time"},
      {"redirect to plain http", url("/to-http"), options(), "redirect"},
  };
  for (auto& c : cases) {
    net::HttpsRequest r;
    r.url = c.url;
    auto reply = send(r, c.options);
    ASSERT_FALSE(reply) << c.name;
    auto text = reply.error().message;
    std::string lower = text;
    // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes, hence the detour through unsigned char.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find(c.expected), std::string::npos) << c.name << ": " << text;
    // Searched in the original text, as lowering could alter the address.
    EXPECT_NE(text.find(c.url), std::string::npos) << c.name << ": the text names the address: " << text;
  }
}

TEST_F(HttpsClientTest, StreamsPiecesAsTheyArrive) {
  std::atomic<bool> release{false};
  serve([&](net::HttpExchange& ex) -> asio::awaitable<void> {
    auto path = std::string(ex.request().path());
    net::HttpHeaderList headers;
    headers.emplace_back("Content-Type", "text/event-stream");
    // A false result means the stream could not be started, so there is nothing to write to.
    if (!co_await ex.start_stream(200, headers, true)) co_return;
    if (path == "/big") {
      // 48 pieces of 64 KiB make 3 MiB, the total that the slow reader has to account for.
      std::string piece(64 * 1024, 'p');
      for (int i = 0; i < 48; ++i)
        if (!co_await ex.write(piece)) co_return;
      co_return;
    }
    co_await ex.write("one");
    co_await pause(300ms);
    co_await ex.write("two");
    while (!release) co_await pause(20ms);
    co_await ex.write("three");
    if (path == "/broken") {
      // Gives "three" time to leave before the connection is dropped, since the test expects to
      // read it ahead of the error.
      co_await pause(100ms);
      // Dropping here leaves the chunked body without its closing chunk, which is how a client can
      // tell a cut from a proper end.
      ex.drop();
    }
  });
  auto open = [&](const std::string& path) {
    net::HttpsRequest r;
    r.method = "POST";
    r.url = url(path);
    r.body = "data=1";
    return vantrel_test::run_blocking(pool.executor(), net::HttpsStream::open(std::move(r), options(), 10s));
  };
  // The second argument bounds the wait for a single piece, not the life of the stream.
  auto read = [&](net::HttpsStream& s, std::chrono::milliseconds idle) {
    return vantrel_test::run_blocking(pool.executor(), s.read(idle));
  };
  using Kind = net::HttpsStream::Piece::Kind;

  auto stream = open("/events");
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(stream->head().status, 200u);
  EXPECT_EQ(stream->head().header("Content-Type"), "text/event-stream");
  std::string got;
  // Pieces need not match the server's writes, so the bytes are joined until both words are in.
  // The text cannot run past "onetwo" because "three" waits for release.
  while (got != "onetwo") {
    auto piece = read(*stream, 10s);
    ASSERT_TRUE(piece && piece->kind == Kind::data);
    got += piece->bytes;
  }
  auto idle = read(*stream, 200ms);  // the server holds "three" back
  ASSERT_TRUE(idle);
  // Idle is a result and not an error: the stream stays usable, and the next read picks up
  // "three".
  EXPECT_EQ(idle->kind, Kind::idle);
  // It stays true from here on, so the /broken handler below goes straight through to "three" and
  // the cut.
  release = true;
  auto three = read(*stream, 10s);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->bytes, "three");
  auto end = read(*stream, 10s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, Kind::end);

  auto broken = open("/broken");
  ASSERT_TRUE(broken);
  // The starting value is replaced by the first read before anything looks at it.
  Result<net::HttpsStream::Piece> last = net::HttpsStream::Piece{};
  std::string all;
  for (;;) {
    last = read(*broken, 10s);
    // The loop also stops on idle or end; the check that last holds no value then lets nothing but
    // an error pass.
    if (!last || last->kind != Kind::data) break;
    all += last->bytes;
  }
  EXPECT_EQ(all, "onetwothree");
  EXPECT_FALSE(last) << "a connection cut inside the body is an error, not an end";

  // A reader that is slower than the service: nothing is lost while the transfer waits for it.
  auto big = open("/big");
  ASSERT_TRUE(big);
  std::size_t total = 0;
  for (;;) {
    auto piece = read(*big, 10s);
    ASSERT_TRUE(piece) << piece.error().message;
    if (piece->kind == Kind::end) break;
    ASSERT_EQ(piece->kind, Kind::data);
    total += piece->bytes.size();
    // Sleeping through the first 1 MiB lets data pile up behind the reader; the rest is read at
    // full speed to keep the test short.
    if (total < 1024 * 1024) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(total, 48u * 64 * 1024);
}

// A runtime that ends while its requests still wait for their answers (the program stops and
// restarts its runtimes; tests end theirs): the worker takes the late answers in without touching
// anything of that runtime, and goes on serving everyone else.
TEST_F(HttpsClientTest, ARuntimeMayEndWhileItsRequestsAreInFlight) {
  std::atomic<int> waiting{0};
  std::atomic<bool> release{false};
  std::atomic<int> answered{0};
  serve([&](net::HttpExchange& ex) -> asio::awaitable<void> {
    auto path = std::string(ex.request().path());
    if (path == "/now") {
      co_await ex.respond(net::HttpServerResponse::text(200, "now"));
      co_return;
    }
    // Counts requests that have reached the server and are being held. /now has returned by this
    // point and is not counted.
    ++waiting;
    while (!release) co_await pause(20ms);
    if (path == "/late") {
      net::HttpServerResponse r = net::HttpServerResponse::text(200, "late");
      r.body = std::string(100000, 'l');
      co_await ex.respond(std::move(r));
    } else if (co_await ex.start_stream(200, {}, true)) {
      co_await ex.write("late piece");
    }
    // Reached whether or not the client was still there to take the answer, so the count gets to
    // three even with the requesting runtime gone.
    ++answered;
  });
  {
    // A second runtime for the clients alone. The server stays on the fixture's pool, so its
    // handlers outlive this block.
    runtime::ThreadPoolContext ending;
    ending.start(2);
    for (int i = 0; i < 2; ++i) {
      net::HttpsRequest r;
      r.url = url("/late");
      // Detached, because no one is left to collect the result once the runtime has ended.
      asio::co_spawn(ending.executor(), net::https_send(std::move(r), options()), asio::detached);
    }
    // A stream whose reader waits for its next piece.
    asio::co_spawn(
        ending.executor(),
        [&]() -> asio::awaitable<void> {
          // co_spawn was given the lambda itself, not a call of it, and so keeps the closure alive
          // for as long as this coroutine runs.
          net::HttpsRequest r;
          r.url = url("/stream");
          auto stream = co_await net::HttpsStream::open(std::move(r), options(), 10s);
          if (stream) co_await stream->read(10s);
        },
        asio::detached);
    // Two /late requests and one /stream make three. Ending the runtime sooner could catch a
    // request that had not yet been sent.
    ASSERT_TRUE(vantrel_test::eventually([&] { return waiting == 3; }));
  }  // the runtime ends here, its tasks still waiting
  // Set after the block on purpose: the answers must come when the runtime that asked for them no
  // longer exists.
  release = true;
  ASSERT_TRUE(vantrel_test::eventually([&] { return answered == 3; }));
  // The late answers were on their way before this request was sent: the worker has taken them in
  // by the time it has answered this one.
  net::HttpsRequest r;
  r.url = url("/now");
  auto reply = send(r, options());
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "now");
}

TEST(FormEncoding, IsWhatwgs) {
  // A space becomes "+", letters, digits and *-._ stay, and other bytes turn into % with two
  // upper-case hex digits. Encoding goes byte by byte, so one character of three UTF-8 bytes gives
  // three escapes. The pair with a zero byte states its length, as a plain literal would stop
  // there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b", "a+b"},           {"AZaz09", "AZaz09"}, {"*-._", "*-._"},         {"~", "%7E"},
      {"&=+%", "%26%3D%2B%25"}, {"/?#", "%2F%3F%23"}, {"\n\t", "%0A%09"},       {"'!()", "%27%21%28%29"},
      {"中", "%E4%B8%AD"},      {std::string("\0\xff", 2), "%00%FF"},       {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(net::form_urlencode(in), out) << in;
  EXPECT_EQ(net::form_body({}), "");
  // Names and values are encoded before being joined, so the & inside "c&d" becomes %26 and cannot
  // be taken for a separator. An empty value keeps its "=".
  EXPECT_EQ(net::form_body({{"a b", "c&d"}, {"data", ""}}), "a+b=c%26d&data=");
  EXPECT_EQ(net::serialize_data_field("0a ff"), "data=0a+ff");
}

TEST(MultipartForm, PartsReadBackWithTheirNamesAndFileName) {
  net::MultipartForm form;
  form.text("token", "").text("brand_code", "QBRTN4K2PX");
  // The bytes contain line breaks and a "--" line that resembles the start of a delimiter, so a
  // careless split would cut the file short.
  static const char kPicture[] = "\x89PNG\r\n\x1a\n--\r\n";
  // The explicit length leaves out the literal's terminating zero.
  std::string bytes(kPicture, sizeof kPicture - 1);
  std::string name = "a\"b\\c\r\nd.PNG";
  ASSERT_TRUE(form.file("file", name, "image/png", bytes));
  // A line break in the type would add a header line to the part. The refused file must leave no
  // trace, which the count of three parts below confirms.
  EXPECT_FALSE(form.file("file", "x", "image/png\r\nX-Injected: 1", "y"));
  EXPECT_EQ(form.content_type(), "multipart/form-data; boundary=" + form.boundary());
  // Two forms get different boundaries, so the value has to be taken from the form being sent.
  EXPECT_NE(form.boundary(), net::MultipartForm().boundary());

  auto boundary = service_sim::multipart_boundary(form.content_type());
  ASSERT_TRUE(boundary);
  auto parts = service_sim::parse_multipart(form.body(), *boundary);
  ASSERT_TRUE(parts) << parts.error().message;
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "token");
  EXPECT_EQ((*parts)[0].body, "");
  EXPECT_FALSE((*parts)[0].content_type);
  EXPECT_EQ((*parts)[1].body, "QBRTN4K2PX");
  // The quote, backslash and line break must survive the escaping and come back as they were.
  EXPECT_EQ((*parts)[2].filename, name);
  EXPECT_EQ((*parts)[2].content_type, "image/png");
  EXPECT_EQ((*parts)[2].body, bytes);
  // Checks the raw bytes: the quote is written as \" and the backslash as \\, and the last
  // backslash shows that the line break after "c" is escaped too instead of going out as it is.
  EXPECT_NE(form.body().find(R"(filename="a\"b\\c\)"), std::string::npos);
}

}  // namespace
