// The plain TCP accept loop: one line in, one reply out, close; stop and listen again.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/tcp_server.hpp"
#include "support/async.hpp"
#include "utils/runtime.hpp"

namespace asio = boost::asio;
using namespace vantrel_iphone_lib;
using vantrel_test::run_blocking;

namespace {

asio::awaitable<void> upper_line(std::shared_ptr<net::TcpConnection> conn) {
  auto line = co_await conn->read_line(32);
  if (!line) {
    co_await conn->write("FAIL" + line.error().message);
    co_return;
  }
  if (!*line) co_return;
  std::string out = "OKAY";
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
  if (half_close) sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::string got;
  asio::read(sock, asio::dynamic_buffer(got), ec);
  return got;
}

TEST(TcpServer, LineInReplyOutThenClose) {
  runtime::ThreadPoolContext pool;
  pool.start(2);
  auto server = net::TcpServer::start(pool.executor(), "127.0.0.1", 0, upper_line);
  ASSERT_TRUE(server) << server.error().message;
  auto port = (*server)->port();
  EXPECT_EQ(line_exchange(port, "list\nignored"), "OKAYLIST\n");
  EXPECT_EQ(line_exchange(port, "no newline", true), "OKAYNO NEWLINE");  // end of stream ends the line
  EXPECT_EQ(line_exchange(port, std::string(40, 'x') + "\n"), "FAILline too long");
  // A second server cannot take a port that has a live listener.
  EXPECT_FALSE(net::TcpServer::start(pool.executor(), "127.0.0.1", port, upper_line));

  (*server)->stop();
  run_blocking(pool.executor(), (*server)->stopped());
  EXPECT_EQ(line_exchange(port, "x\n"), "refused");
  auto again = net::TcpServer::start(pool.executor(), "127.0.0.1", port, upper_line);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(line_exchange(port, "y\n"), "OKAYY\n");
  pool.stop();
}

}  // namespace
