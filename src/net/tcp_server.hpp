#pragma once
// A plain TCP server: an accept loop on a local address and a handler coroutine per connection,
// for line protocols and raw pipes. Connections run on strands of their own.
//
//   auto server = net::TcpServer::start(ex, "127.0.0.1", 0, [](std::shared_ptr<net::TcpConnection> c)
//       -> asio::awaitable<void> { auto line = co_await c->read_line(); co_await c->write("OKAY"); });

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::net {

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  struct Impl;
  explicit TcpConnection(std::unique_ptr<Impl> impl);
  ~TcpConnection();

  // Bytes up to and including the first "\n" (the "\n" is kept), or what came before the end of
  // the stream when it ends first (empty optional when nothing came). Fails beyond `limit` bytes.
  boost::asio::awaitable<Result<std::optional<std::string>>> read_line(std::size_t limit = 64 * 1024);
  // Whatever arrives next (at most `limit` bytes); an empty optional at the end of the stream.
  boost::asio::awaitable<Result<std::optional<std::string>>> read_some(std::size_t limit = 64 * 1024);
  boost::asio::awaitable<Result<void>> write(std::string_view bytes);
  // Waits until the peer closes its side (or the connection breaks); drops what arrives.
  boost::asio::awaitable<void> wait_closed();
  // Closes the connection; safe from any thread.
  void close();
  const std::string& peer() const;

 private:
  std::unique_ptr<Impl> impl_;
};

using TcpHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<TcpConnection>)>;

struct TcpServerOptions {
  // At most this many connections are handled at once; later ones wait in a queue of
  // `max_queued`, accepted but not read, and one that finds it full is closed. With the handler's
  // read limits this bounds the memory a flood of connections can take.
  std::size_t max_connections = 256;
  std::size_t max_queued = 1024;
};

class TcpServer {
 public:
  struct State;
  // Binds and listens at once (a live listener on the port fails here). The connection is closed
  // when the handler ends.
  static Result<std::unique_ptr<TcpServer>> start(boost::asio::any_io_executor executor, std::string address,
                                                  std::uint16_t port, TcpHandler handler,
                                                  TcpServerOptions options = {});
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  std::uint16_t port() const;
  // Stops listening and closes every live connection. The listener is closed on the server's
  // own strand: wait for stopped() before binding the port again.
  void stop();
  boost::asio::awaitable<void> stopped();
  // Connections handled now (the queued ones not counted), and those waiting for a place.
  std::size_t connection_count() const;
  std::size_t queued_count() const;

 private:
  explicit TcpServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vantrel_iphone_lib::net
