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
  // Pings, pongs and the peer's close frame are messages only on sessions that ask for them
  // (WsServerOptions::control_messages); their data is the payload, or the close frame's reason.
  enum class Kind { data, ping, pong, close };
  bool text = true;  // for data: false for a binary message
  std::string data;
  Kind kind = Kind::data;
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

// How the server side of a session behaves (HttpExchange::accept_websocket).
struct WsServerOptions {
  HttpHeaderList extra_headers;  // added to the handshake's answer
  // Largest message; none: the server's websocket_message_limit. A larger one ends the session.
  std::optional<std::size_t> message_limit;
  // On: the usual server time limits (30 s for the handshake; a session from which nothing
  // arrived for half of `idle_limit` is pinged, and dropped when nothing arrived for the whole of
  // it: 150 s and 300 s). Off: only `handshake_timeout`; an idle session is neither pinged nor
  // dropped.
  bool idle_timeout = true;
  std::chrono::milliseconds idle_limit{300000};
  std::chrono::milliseconds handshake_timeout{30000};
  // Pings, pongs and the close frame also come out of read(), each as a message of its own, in
  // the order they arrived among the data messages. Nothing is read ahead of the reader: at most
  // `control_backlog` of them can wait (they arrive while a data message is being read); one
  // more ends the session with an error.
  bool control_messages = false;
  std::size_t control_backlog = 64;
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
