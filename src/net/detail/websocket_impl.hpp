#pragma once
// Internal to src/net: the state behind a WebSocket session, and the server's upgrade step.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include "net/detail/beast.hpp"
#include "net/websocket.hpp"

namespace vantrel_iphone_lib::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct WebSocket::Impl {
  // The stream's strand serialises every use of the session.
  Impl(detail::ConnStream stream, std::string peer)
      : strand(stream.get_executor()), ws(std::move(stream)), peer(std::move(peer)) {}
  ~Impl() {
    if (on_end) on_end();
  }

  asio::any_io_executor strand;
  beast::websocket::stream<detail::ConnStream> ws;
  beast::flat_buffer read_buffer;
  std::string peer;
  // Writers take turns: one write in flight, later ones wait on their timer.
  bool writing = false;
  std::deque<std::shared_ptr<asio::steady_timer>> write_waiters;
  // Called once when the session is gone (the server forgets the connection).
  std::function<void()> on_end;

  // The server's idle watch (WsServerOptions::idle_timeout): messages and control frames read so
  // far, the watch's timer, and whether its ping is still being written.
  std::uint64_t arrivals = 0;
  std::unique_ptr<asio::steady_timer> idle_timer;
  bool ping_pending = false;

  // Sessions that hand out control frames (WsServerOptions::control_messages): the messages
  // that arrived during a read and wait for the reader, oldest first, and how the stream ended
  // once it has (handed out after everything that arrived before it).
  bool control_messages = false;
  bool reading = false;                              // a read of the next data message runs
  std::shared_ptr<asio::steady_timer> arrival_waiter;  // the reader's wait for what arrives
  std::size_t control_backlog = 0;
  std::size_t control_waiting = 0;
  bool control_overflow = false;
  std::deque<WsMessage> arrived;
  std::optional<Result<std::optional<WsMessage>>> ended;
};

namespace detail {

// Completes the server side of an upgrade on the connection's strand. `stream` must have been
// accepted on that strand.
asio::awaitable<Result<std::shared_ptr<WebSocket::Impl>>> accept_upgrade(
    ConnStream stream, http::request<http::empty_body> request, WsServerOptions options,
    std::string peer, std::size_t default_message_limit);

}  // namespace detail
}  // namespace vantrel_iphone_lib::net
