#pragma once
// An HTTP/1.1 server on a local address: one coroutine per connection, a handler coroutine per
// request, whole or streamed answers, and WebSocket upgrades on the same port. Plain HTTP unless
// the options give it a TLS identity.
//
//   auto server = net::HttpServer::start(ex, {.port = 0}, [](net::HttpExchange& ex) -> asio::awaitable<void> {
//     co_await ex.respond(net::HttpServerResponse::text(200, "hello"));
//   });
//   (*server)->port();   // the bound port
//
// g++ 12 miscompiles a braced list written inside a co_await expression ("array used as
// initializer"): build header lists in a named variable first.
//
// The handler runs on the connection's own strand; it must answer with exactly one of respond(),
// start_stream() or accept_websocket(). A handler that ends without answering gets a 500.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/http_types.hpp"
#include "net/websocket.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::net {

struct HttpServerRequest {
  std::string method;  // "GET"
  std::string target;  // "/session/abc/wda/lock?x=1"
  HttpHeaderList headers;
  unsigned version = 11;  // 10 or 11
  std::string peer;       // "127.0.0.1:53422"
  bool websocket_upgrade = false;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  // The target without its query.
  std::string_view path() const;
  // The value of a query parameter, percent-decoded; nothing when it is absent.
  std::optional<std::string> query_param(std::string_view name) const;
};

struct HttpServerResponse {
  unsigned status = 200;
  HttpHeaderList headers;
  std::string body;

  static HttpServerResponse text(unsigned status, std::string body,
                                 std::string content_type = "text/plain; charset=utf-8");
  static HttpServerResponse json(unsigned status, std::string body);
};

class HttpExchange {
 public:
  struct Impl;
  explicit HttpExchange(Impl& impl) : impl_(impl) {}

  const HttpServerRequest& request() const;

  // The whole request body, read on first call (later calls answer the same text). A body over
  // the server's limit is answered 413 and fails; so does a broken connection.
  boost::asio::awaitable<Result<std::string_view>> body();
  // The next piece of the body, or nothing at its end; for bodies too large to hold.
  boost::asio::awaitable<Result<std::optional<std::string>>> body_piece();

  // A complete answer; Content-Length is set from the body.
  boost::asio::awaitable<Result<void>> respond(HttpServerResponse response);

  // Writes the head of an answer whose body follows in pieces: chunked, or delimited by the end
  // of the connection when `chunked` is false (the MJPEG form). Then write() each piece.
  boost::asio::awaitable<Result<void>> start_stream(unsigned status, HttpHeaderList headers,
                                                    bool chunked = false);
  // Writes the pieces in order as one part of the body (one chunk when chunked). Fails when the
  // client has gone or does not take the bytes within the server's write limit.
  boost::asio::awaitable<Result<void>> write(std::span<const std::string_view> pieces);
  boost::asio::awaitable<Result<void>> write(std::string_view bytes);

  // Completes a WebSocket upgrade; the connection then belongs to the returned session.
  boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> accept_websocket(
      HttpHeaderList extra_headers = {});
  boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> accept_websocket(WsServerOptions options);

  // Closes the connection without any answer (from the handler's own task).
  void drop();
  // Writes the head of a chunk longer than `bytes` and only `bytes` of it, so that a following
  // drop() breaks the body in the middle of a chunk (a fault for peers' tests).
  boost::asio::awaitable<Result<void>> write_cut_chunk(std::string_view bytes);

  bool answered() const;

 private:
  Impl& impl_;
};

using HttpHandler = std::function<boost::asio::awaitable<void>(HttpExchange&)>;

// What a server that speaks TLS presents: its certificate chain (its own certificate first) and
// that certificate's private key, both PEM.
struct TlsIdentity {
  std::string certificate_chain;
  std::string private_key;
};

struct HttpServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free port; see HttpServer::port()
  std::size_t body_limit = 16 * 1024 * 1024;  // largest body that body() reads
  std::chrono::milliseconds read_timeout{60000};   // to read one request head, and idle keep-alive
  std::chrono::milliseconds write_timeout{30000};  // per answer or piece written
  std::size_t websocket_message_limit = 64 * 1024 * 1024;
  // Largest request head (request line and header fields); a longer one is answered 431 and the
  // connection closed. It bounds what a connection costs while its head is read.
  std::size_t head_limit = 16 * 1024;
  // At most this many connections are served at once (WebSocket sessions included); later ones
  // wait in a queue of `max_queued`, accepted but not read, and one that finds it full is closed.
  // While the server is full, each new connection closes one that has not sent its request head
  // yet (a new one, or one idle between requests), the one waiting longest first: connections
  // that are slow to send a head cannot hold a client that sends its request out.
  std::size_t max_connections = 256;
  std::size_t max_queued = 1024;
  // Called for each accepted connection before anything is read; false closes it at once.
  std::function<bool()> admit;
  // Awaited in each accepted connection's own task before its first request is read; false
  // closes the connection without an answer. Unlike `admit` it may wait without holding up the
  // connections accepted after it.
  std::function<boost::asio::awaitable<bool>()> before_request;
  // A TCP socket that is already bound and listening (its native handle); the server takes it
  // over instead of binding `address` and `port`, which are then ignored. Lets a caller reserve
  // a port early and hand it on without a window in which another program could take it.
  std::optional<int> listening_socket;
  // False answers every request with "Connection: close", one request per connection.
  bool keep_alive = true;
  // Serve HTTPS with this identity instead of plain HTTP (each connection's TLS handshake within
  // read_timeout). WebSocket upgrades are not served over TLS.
  std::optional<TlsIdentity> tls;
};

class HttpServer {
 public:
  struct State;
  // Binds and listens at once (a taken port fails here), then accepts on `executor`. With
  // `listening_socket` it takes that socket over (and closes it on failure).
  static Result<std::unique_ptr<HttpServer>> start(boost::asio::any_io_executor executor,
                                                   HttpServerOptions options, HttpHandler handler);
  ~HttpServer();  // stops, unless stop_listening() was called: then the connections go on
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // Stops listening and closes every live connection, WebSocket sessions included. Returns at once.
  void stop();
  // Stops listening only: the connections open now go on until they end by themselves, also
  // after this object is destroyed. Returns at once.
  void stop_listening();
  // Completes once the listener closed by stop() or stop_listening() is closed, so that its port
  // can be bound again.
  boost::asio::awaitable<void> stopped();
  // Number of connections served now (accepted and not yet closed; the queued ones not counted).
  std::size_t connection_count() const;
  // Number of accepted connections waiting for a place.
  std::size_t queued_count() const;

 private:
  explicit HttpServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vantrel_iphone_lib::net
