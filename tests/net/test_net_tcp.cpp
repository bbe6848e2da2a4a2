// The plain TCP accept loop: one line in, one reply out, close; stop and listen again.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/tcp_server.hpp"
#include "support/async.hpp"
#include "support/support.hpp"
#include "utils/runtime.hpp"

namespace asio = boost::asio;
using namespace vantrel_iphone_lib;
using vantrel_test::run_blocking;

namespace {

// The result of read_line has two layers: an error, which is sent back as "FAIL" plus its message,
// and an optional that may be empty. The line keeps its newline, so "list\n" comes back as
// "OKAYLIST\n".
asio::awaitable<void> upper_line(std::shared_ptr<net::TcpConnection> conn) {
  auto line = co_await conn->read_line(32);
  if (!line) {
    co_await conn->write("FAIL" + line.error().message);
    co_return;
  }
  // Neither an error nor a line: return without writing, so the client reads an empty reply.
  if (!*line) co_return;
  std::string out = "OKAY";
  // std::toupper is undefined for negative values other than EOF, so a char that may be signed
  // goes through unsigned char first.
  for (char c : **line) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  co_await conn->write(out);
}

// Writes `request` and reads until the server closes.
std::string line_exchange(std::uint16_t port, const std::string& request, bool half_close = false) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "refused";
  asio::write(sock, asio::buffer(request), ec);
  // Ends only the sending side: the server sees the end of the stream while the reply can still
  // come back.
  if (half_close) sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::string got;
  // Reads until end of stream, which lands in ec instead of throwing. A server that kept the
  // connection open would block the test here.
  asio::read(sock, asio::dynamic_buffer(got), ec);
  return got;
}

TEST(TcpServer, LineInReplyOutThenClose) {
  runtime::ThreadPoolContext pool;
  pool.start(2);
  // Port 0 lets the system pick a free port, so the real one is read back from port().
  auto server = net::TcpServer::start(pool.executor(), "127.0.0.1", 0, upper_line);
  ASSERT_TRUE(server) << server.error().message;
  auto port = (*server)->port();
  EXPECT_EQ(line_exchange(port, "list\nignored"), "OKAYLIST\n");
  EXPECT_EQ(line_exchange(port, "no newline", true), "OKAYNO NEWLINE");  // end of stream ends the line
  // 40 characters and a newline exceed the 32 that upper_line allows, so the error branch answers.
  EXPECT_EQ(line_exchange(port, std::string(40, 'x') + "\n"), "FAILline too long");
  // A second server cannot take a port that has a live listener.
  EXPECT_FALSE(net::TcpServer::start(pool.executor(), "127.0.0.1", port, upper_line));

  (*server)->stop();
  // Wait for the stop to finish before expecting a refusal and binding the same port again.
  run_blocking(pool.executor(), (*server)->stopped());
  EXPECT_EQ(line_exchange(port, "x\n"), "refused");
  auto again = net::TcpServer::start(pool.executor(), "127.0.0.1", port, upper_line);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(line_exchange(port, "y\n"), "OKAYY\n");
  pool.stop();
}

TEST(TcpServer, ConnectionsBeyondTheCapWaitAndAFullQueueClosesTheNewest) {
  runtime::ThreadPoolContext pool;
  pool.start(2);
  net::TcpServerOptions options;
  // One place and one queue slot, so three clients cover served, queued and turned away.
  options.max_connections = 1;
  options.max_queued = 1;
  auto server = net::TcpServer::start(pool.executor(), "127.0.0.1", 0, upper_line, options);
  ASSERT_TRUE(server) << server.error().message;
  auto port = (*server)->port();

  // The first holds the only place until it sends its line.
  asio::io_context io;
  asio::ip::tcp::socket first(io), second(io), third(io);
  first.connect({asio::ip::make_address("127.0.0.1"), port});
  // Each client must be counted before the next connects, or their roles could swap.
  ASSERT_TRUE(vantrel_test::eventually([&] { return (*server)->connection_count() == 1; }));
  second.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(second, asio::buffer(std::string("second\n")));
  ASSERT_TRUE(vantrel_test::eventually([&] { return (*server)->queued_count() == 1; }));
  third.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  std::string got;
  asio::read(third, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(got, "");  // closed at once: the queue was full

  asio::write(first, asio::buffer(std::string("first\n")));
  // dynamic_buffer appends to what the string already holds, so it is emptied before each read.
  got.clear();
  asio::read(first, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(got, "OKAYFIRST\n");
  got.clear();
  asio::read(second, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(got, "OKAYSECOND\n");  // served once the first had gone
  (*server)->stop();
  run_blocking(pool.executor(), (*server)->stopped());
  pool.stop();
}

}  // namespace
