#pragma once
// One WebSocket connection, from either end. One task may read while another writes; further
// writers wait their turn. Every operation may be awaited from any executor.
//
//   auto ws = co_await net::ws_connect("ws://127.0.0.1:33333/", {});
//   co_await (*ws)->write_text("{\"action\":\"list\"}");
//   auto msg = co_await (*ws)->read();   // Result<optional<WsMessage>>: empty once closed

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/http_types.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::net {

struct WsMessage {
  bool text = true;  // false for a binary message
  std::string data;
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  ~WebSocket();

  // The next whole message; an empty optional once the peer has closed the connection
  // (close frame or end of stream); an error when the connection broke.
  boost::asio::awaitable<Result<std::optional<WsMessage>>> read();
  boost::asio::awaitable<Result<void>> write_text(std::string_view text);
  boost::asio::awaitable<Result<void>> write_binary(std::string_view data);
  // Sends a close frame (normal closure) and waits for it to be written; the reading task then
  // sees the end of the connection.
  boost::asio::awaitable<Result<void>> close();
  // Drops the connection at once, without a close frame. Safe from any thread.
  void abort();
  // Address of the other end, "127.0.0.1:53422".
  const std::string& peer() const;
  // The strand that serialises the session. A task that runs on it (spawned on this executor)
  // reads and writes without a hop to the strand and back.
  boost::asio::any_io_executor executor() const;

 private:
  std::shared_ptr<Impl> impl_;
};

struct WsClientOptions {
  HttpHeaderList headers;  // sent with the opening handshake (Origin, ...)
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds handshake_timeout{10000};
  std::size_t message_limit = 64 * 1024 * 1024;
};

// Opens ws://host:port/path and performs the handshake. A refused handshake fails with a text
// that names the status, e.g. "websocket handshake refused: 403".
boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> ws_connect(std::string url,
                                                                      WsClientOptions options = {});

}  // namespace vantrel_iphone_lib::net
