// The HTTP server: accept loop, one session coroutine per connection, the exchange handed to the
// request handler, streamed answers and the hand-over of upgraded connections.
#include "net/http_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "net/detail/accept_errors.hpp"
#include "net/detail/beast.hpp"
#include "net/detail/connection_slots.hpp"
#include "net/detail/websocket_impl.hpp"
#include "net/form.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::net {

using namespace detail;

namespace {
constexpr std::string_view kLog = "vantrel_iphone_lib::net";
// Texts kept out of the coroutines: g++ 12 mishandles arrays declared inside a coroutine body.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kCrlf = "\r\n";
}

// ---------------------------------------------------------------- request helpers

std::string_view HttpServerRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

namespace {

bool contains_token(std::string_view list, std::string_view token) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    auto comma = list.find(',', pos);
    auto item = list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (HttpRequest::same_name(item, token)) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> HttpServerRequest::query_param(std::string_view name) const {
  std::string_view t = target;
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto query = t.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    auto key = form_urldecode(pair.substr(0, eq));
    if (key == name) return eq == std::string_view::npos ? std::string() : form_urldecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

HttpServerResponse HttpServerResponse::text(unsigned status, std::string body, std::string content_type) {
  return HttpServerResponse{status, {{"Content-Type", std::move(content_type)}}, std::move(body)};
}

HttpServerResponse HttpServerResponse::json(unsigned status, std::string body) {
  return text(status, std::move(body), "application/json");
}

// ---------------------------------------------------------------- server state

struct HttpServer::State {
  State(asio::any_io_executor ex, HttpServerOptions opts, HttpHandler h)
      : executor(std::move(ex)),
        accept_strand(asio::make_strand(executor)),
        acceptor(accept_strand),
        options(std::move(opts)),
        handler(std::move(h)),
        slots(options.max_connections, options.max_queued) {}

  asio::any_io_executor executor;
  asio::any_io_executor accept_strand;
  tcp::acceptor acceptor;
  HttpServerOptions options;
  HttpHandler handler;
  std::uint16_t port = 0;
  using Slots = ConnectionSlots<ConnSocket>;
  Slots slots;
  std::unique_ptr<asio::ssl::context> tls;  // set when the server speaks TLS

  mutable std::mutex mutex;
  // A live connection: `close` ends it; `make_room` asks it, on its own strand, to close if it
  // still has no request head, passing the ask on to up to the given number of others if it has
  // (see ask_for_room).
  struct Live {
    std::function<void()> close;
    std::function<void(std::size_t)> make_room;
  };
  std::unordered_map<std::uint64_t, Live> connections;
  std::uint64_t next_id = 0;
  bool stopped = false;
  // Connections waiting for a request head, oldest first: a ticket to the connection's id.
  std::map<std::uint64_t, std::uint64_t> waiting_heads;
  std::uint64_t next_ticket = 0;

  std::uint64_t waiting_for_head(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto ticket = next_ticket++;
    waiting_heads.emplace(ticket, id);
    return ticket;
  }
  void head_arrived(std::uint64_t ticket) {
    std::lock_guard lock(mutex);
    waiting_heads.erase(ticket);
  }
  // Asks the connection that has waited longest for its request head to make room. It decides on
  // its own strand, where it can tell what the client had sent: it reads what had arrived by then
  // and closes only if that does not complete its head. One whose head was in (taken in but not
  // yet handled, or still unread in the socket) is served, and it passes the ask on to the next
  // oldest; closing it would drop a request the client had sent whole, only because the server
  // was slow. `hops` bounds the passing: a newcomer asks each connection waiting at the time at
  // most once (they all may turn out to have their heads in).
  void ask_for_room(std::optional<std::size_t> hops = std::nullopt) {
    std::function<void(std::size_t)> ask;
    std::size_t left = 0;
    {
      std::lock_guard lock(mutex);
      left = hops ? *hops : waiting_heads.size();
      while (!ask && left > 0 && !waiting_heads.empty()) {
        auto oldest = waiting_heads.begin();
        if (auto it = connections.find(oldest->second); it != connections.end()) ask = it->second.make_room;
        waiting_heads.erase(oldest);
        --left;
      }
    }
    if (ask) ask(left);
  }
  // Set once the port is known; written to from the connections' strands.
  std::optional<TurnedAwayLog> made_room_log;
  std::mutex made_room_mutex;
  void made_room() {
    std::lock_guard lock(made_room_mutex);
    if (made_room_log) made_room_log->turned_away("no request head yet");
  }
  // Set by stop_listening(): the live connections outlive the server object.
  bool listener_only = false;

  // Registers a live connection with the function that closes it; false once the server stopped.
  std::optional<std::uint64_t> add(std::function<void()> closer, std::function<void(std::size_t)> make_room) {
    std::lock_guard lock(mutex);
    if (stopped) return std::nullopt;
    auto id = next_id++;
    connections.emplace(id, Live{std::move(closer), std::move(make_room)});
    return id;
  }
  // Swaps the closer of a connection; false once the server has stopped (the caller closes).
  bool replace(std::uint64_t id, std::function<void()> closer) {
    std::lock_guard lock(mutex);
    if (stopped) return false;
    if (auto it = connections.find(id); it != connections.end()) it->second = Live{std::move(closer), {}};
    return true;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex);
    connections.erase(id);
  }
};

// A connection's byte stream, plain or TLS: what Beast's HTTP reads and writes go through. Time
// limits and closing act on the TCP stream beneath.
class ServerStream {
 public:
  using executor_type = ConnStream::executor_type;
  using TlsStream = asio::ssl::stream<ConnStream>;

  explicit ServerStream(ConnSocket socket) : plain_(std::in_place, std::move(socket)) {}

  // From now on every byte goes through TLS over the same connection.
  void start_tls(asio::ssl::context& context) {
    tls_ = std::make_unique<TlsStream>(std::move(*plain_), context);
    plain_.reset();
  }
  TlsStream* tls() { return tls_.get(); }
  ConnStream& socket_stream() { return tls_ ? tls_->next_layer() : *plain_; }
  executor_type get_executor() { return socket_stream().get_executor(); }

  // From now on only the bytes the client has sent so far are read: what the socket (and TLS)
  // hold unread. A read under way returns at once; once those bytes are used up, reads fail with
  // operation_aborted instead of waiting for more. A full server asks this of a connection that
  // waits for its request head: a head those bytes complete was sent before the ask and is
  // served, one they do not complete was not and the connection can close.
  void read_only_what_was_sent() {
    limited_ = true;
    allowance_ = unread();
    socket_stream().cancel();
  }
  bool read_limited() const { return limited_; }
  std::size_t read_allowance() const { return limited_ ? allowance_ : 0; }
  void lift_read_limit() { limited_ = false; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, started = false, counted = false](auto& self, boost::system::error_code ec = {},
                                                          std::size_t n = 0) mutable {
          if (started) {
            if (counted && limited_) allowance_ -= std::min(allowance_, n);
            self.complete(ec, n);
            return;
          }
          started = true;
          if (!limited_) return read_raw(buffers, std::move(self));
          if (allowance_ == 0)
            return asio::post(get_executor(),
                              asio::append(std::move(self), make_error_code(asio::error::operation_aborted), 0));
          counted = true;
          read_raw(first_bytes(buffers, allowance_), std::move(self));
        },
        token, socket_stream());
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (tls_) return tls_->async_write_some(buffers, std::forward<Token>(token));
    return plain_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  static std::vector<asio::mutable_buffer> first_bytes(const Buffers& buffers, std::size_t limit) {
    std::vector<asio::mutable_buffer> out;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && limit > 0; ++it) {
      asio::mutable_buffer b(*it);
      out.push_back(asio::buffer(b, limit));
      limit -= out.back().size();
    }
    return out;
  }
  template <class Buffers, class Handler>
  void read_raw(const Buffers& buffers, Handler&& handler) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Handler>(handler));
    plain_->async_read_some(buffers, std::forward<Handler>(handler));
  }
  // Bytes that have arrived and were not read yet: in the socket, and for TLS also those the TLS
  // engine holds (counted as they came, an upper bound of what they decrypt to).
  std::size_t unread() {
    boost::system::error_code ec;
    std::size_t n = socket_stream().socket().available(ec);
    if (ec) n = 0;
    if (tls_) {
      SSL* ssl = tls_->native_handle();
      n += static_cast<std::size_t>(std::max(SSL_pending(ssl), 0));
      if (BIO* in = SSL_get_rbio(ssl)) n += BIO_ctrl_pending(in);
    }
    return n;
  }

  std::optional<ConnStream> plain_;
  std::unique_ptr<TlsStream> tls_;
  bool limited_ = false;
  std::size_t allowance_ = 0;
};

// The parts of a connection that outlive one request.
struct Connection {
  Connection(ConnSocket socket, std::size_t head_limit) : stream(std::move(socket)), buffer(head_limit) {}
  ServerStream stream;
  beast::flat_buffer buffer;  // never holds more than a request head
  bool upgraded = false;
  bool websocket_owns = false;  // a WebSocket session took the connection over
  // Touched only on the connection's strand: a head (or TLS handshake) is being awaited, and when
  // a full server asked this connection to make room, how many others it may pass the ask on to.
  bool awaiting_head = false;
  std::size_t ask_hops = 0;
};

// A served connection has ended: the next one in the queue is served in its place.
static void serve_next(const std::shared_ptr<HttpServer::State>& state);

enum class Answer { none, whole, stream, upgraded };

struct HttpExchange::Impl {
  std::shared_ptr<HttpServer::State> state;
  std::shared_ptr<Connection> conn;
  std::uint64_t id = 0;
  http::request_parser<http::buffer_body> parser;
  HttpServerRequest request;
  std::optional<std::string> body;
  Answer answer = Answer::none;
  bool chunked = false;
  bool broken = false;
  bool continue_sent = false;
  std::vector<char> piece;  // made on the first body read
};

const HttpServerRequest& HttpExchange::request() const { return impl_.request; }
bool HttpExchange::answered() const { return impl_.answer != Answer::none; }

namespace {

std::vector<asio::const_buffer> one_buffer(std::string_view bytes) {
  std::vector<asio::const_buffer> out;
  out.push_back(asio::buffer(bytes.data(), bytes.size()));
  return out;
}

asio::awaitable<Result<void>> write_raw(HttpExchange::Impl& ex, std::vector<asio::const_buffer> buffers) {
  auto& stream = ex.conn->stream;
  stream.socket_stream().expires_after(ex.state->options.write_timeout);
  auto [ec, n] = co_await asio::async_write(stream, buffers, use_tuple);
  (void)n;
  if (ec) {
    ex.broken = true;
    co_return fail(ec == beast::error::timeout ? std::string("write timed out") : ec.message());
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<std::string>>> read_piece(HttpExchange::Impl& ex) {
  auto& p = ex.parser;
  if (!ex.continue_sent) {
    ex.continue_sent = true;
    auto expect = ex.request.header("Expect");
    if (expect && HttpRequest::same_name(*expect, "100-continue") && !p.is_done()) {
      auto w = co_await write_raw(ex, one_buffer(kContinue));
      if (!w) co_return std::unexpected(w.error());
    }
  }
  if (ex.piece.empty()) {
    // A body of known length smaller than a piece gets a buffer its size: most requests carry a
    // few bytes of JSON, and a full piece for each would cost more than the rest of the request.
    constexpr std::size_t kPiece = 64 * 1024;
    auto length = p.content_length_remaining();
    ex.piece.resize(length ? std::clamp<std::size_t>(*length, 1, kPiece) : kPiece);
  }
  while (!p.is_done()) {
    p.get().body().data = ex.piece.data();
    p.get().body().size = ex.piece.size();
    ex.conn->stream.socket_stream().expires_after(ex.state->options.read_timeout);
    auto [ec, n] = co_await http::async_read_some(ex.conn->stream, ex.conn->buffer, p, use_tuple);
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      ex.broken = true;
      co_return fail(ec == beast::error::timeout ? std::string("read timed out") : ec.message());
    }
    std::size_t got = ex.piece.size() - p.get().body().size;
    if (got > 0) co_return std::optional<std::string>(std::string(ex.piece.data(), got));
  }
  co_return std::optional<std::string>();
}

bool keep_alive(const HttpExchange::Impl& ex) {
  return ex.state->options.keep_alive && !ex.broken && ex.parser.is_done() && ex.parser.get().keep_alive();
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> HttpExchange::body_piece() {
  co_return co_await read_piece(impl_);
}

asio::awaitable<Result<std::string_view>> HttpExchange::body() {
  if (impl_.body) co_return std::string_view(*impl_.body);
  std::string out;
  for (;;) {
    auto piece = co_await read_piece(impl_);
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) break;
    if (out.size() + (*piece)->size() > impl_.state->options.body_limit) {
      impl_.broken = true;  // the rest of the body is not read: the connection cannot go on
      if (impl_.answer == Answer::none)
        co_await respond(HttpServerResponse::text(413, "request body too large"));
      co_return fail("request body too large");
    }
    out += **piece;
  }
  impl_.body = std::move(out);
  co_return std::string_view(*impl_.body);
}

asio::awaitable<Result<void>> HttpExchange::respond(HttpServerResponse response) {
  if (impl_.answer != Answer::none) co_return fail("the request was already answered");
  impl_.answer = Answer::whole;
  http::response<http::string_body> res;
  res.version(impl_.request.version);
  res.result(response.status);
  for (const auto& [name, value] : response.headers) res.insert(name, value);
  res.keep_alive(keep_alive(impl_));
  if (impl_.request.method == "HEAD") {
    res.content_length(response.body.size());  // the length of the body a GET would carry, no body
  } else {
    res.body() = std::move(response.body);
    res.prepare_payload();
  }
  auto& stream = impl_.conn->stream;
  stream.socket_stream().expires_after(impl_.state->options.write_timeout);
  auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
  (void)n;
  if (ec) {
    impl_.broken = true;
    co_return fail(ec == beast::error::timeout ? std::string("write timed out") : ec.message());
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> HttpExchange::start_stream(unsigned status, HttpHeaderList headers, bool chunked) {
  if (impl_.answer != Answer::none) co_return fail("the request was already answered");
  impl_.answer = Answer::stream;
  impl_.chunked = chunked;
  http::response<http::empty_body> res;
  res.version(impl_.request.version);
  res.result(status);
  for (const auto& [name, value] : headers) res.insert(name, value);
  if (chunked)
    res.chunked(true);
  else
    res.keep_alive(false);
  http::response_serializer<http::empty_body> sr(res);
  auto& stream = impl_.conn->stream;
  stream.socket_stream().expires_after(impl_.state->options.write_timeout);
  auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
  (void)n;
  if (ec) {
    impl_.broken = true;
    co_return fail(ec == beast::error::timeout ? std::string("write timed out") : ec.message());
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> HttpExchange::write(std::span<const std::string_view> pieces) {
  if (impl_.answer != Answer::stream) co_return fail("no streamed answer was started");
  if (impl_.broken) co_return fail("connection closed");
  std::vector<asio::const_buffer> buffers;
  std::string chunk_head;
  std::size_t total = 0;
  for (auto p : pieces) total += p.size();
  if (impl_.chunked) {
    if (total == 0) co_return Result<void>{};  // an empty chunk would end the body
    chunk_head = fmt::format("{:x}\r\n", total);
    buffers.emplace_back(asio::buffer(chunk_head));
  }
  for (auto p : pieces) buffers.emplace_back(asio::buffer(p.data(), p.size()));
  if (impl_.chunked) buffers.emplace_back(asio::buffer(kCrlf.data(), kCrlf.size()));
  co_return co_await write_raw(impl_, std::move(buffers));
}

asio::awaitable<Result<void>> HttpExchange::write(std::string_view bytes) {
  std::array<std::string_view, 1> one{bytes};
  co_return co_await write(std::span<const std::string_view>(one.data(), one.size()));
}

asio::awaitable<Result<std::shared_ptr<WebSocket>>> HttpExchange::accept_websocket(HttpHeaderList extra_headers) {
  WsServerOptions options;
  options.extra_headers = std::move(extra_headers);
  co_return co_await accept_websocket(std::move(options));
}

asio::awaitable<Result<std::shared_ptr<WebSocket>>> HttpExchange::accept_websocket(WsServerOptions options) {
  if (impl_.answer != Answer::none) co_return fail("the request was already answered");
  if (!impl_.request.websocket_upgrade) co_return fail("not a WebSocket upgrade request");
  if (impl_.conn->stream.tls()) co_return fail("WebSocket upgrades are not served over TLS");
  impl_.answer = Answer::upgraded;
  impl_.conn->upgraded = true;
  http::request<http::empty_body> req(impl_.parser.get().base());
  auto accepted = co_await accept_upgrade(std::move(impl_.conn->stream.socket_stream()), std::move(req),
                                          std::move(options), impl_.request.peer,
                                          impl_.state->options.websocket_message_limit);
  if (!accepted) {
    impl_.state->remove(impl_.id);
    co_return std::unexpected(accepted.error());
  }
  auto impl = *accepted;
  std::weak_ptr<HttpServer::State> weak_state = impl_.state;
  auto id = impl_.id;
  // The session holds the connection's place until it ends.
  impl_.conn->websocket_owns = true;
  impl->on_end = [weak_state, id] {
    if (auto s = weak_state.lock()) {
      s->remove(id);
      serve_next(s);
    }
  };
  std::weak_ptr<WebSocket::Impl> weak_impl = impl;
  auto session = std::make_shared<WebSocket>(impl);
  // A stop that came during the handshake found no session to close: close it here.
  if (!impl_.state->replace(id, [weak_impl] {
        if (auto i = weak_impl.lock()) WebSocket(i).abort();
      }))
    session->abort();
  co_return session;
}

// ---------------------------------------------------------------- server

namespace {

void close_connection(Connection& conn) {
  boost::system::error_code ec;
  conn.stream.socket_stream().socket().shutdown(tcp::socket::shutdown_both, ec);
  conn.stream.socket_stream().socket().close(ec);
}

// Ends TLS in order (close_notify) before the connection closes, so that a client reading a body
// delimited by the end of the connection sees a proper end. Bounded: a client that does not
// answer the close is not waited for.
asio::awaitable<void> end_tls(Connection& conn) {
  auto* tls = conn.stream.tls();
  if (!tls || !conn.stream.socket_stream().socket().is_open()) co_return;
  conn.stream.socket_stream().expires_after(std::chrono::milliseconds(500));
  co_await tls->async_shutdown(use_tuple);
}

}  // namespace

asio::awaitable<Result<void>> HttpExchange::write_cut_chunk(std::string_view bytes) {
  if (impl_.answer != Answer::stream || !impl_.chunked) co_return fail("no chunked answer was started");
  if (impl_.broken) co_return fail("connection closed");
  auto head = fmt::format("{:x}\r\n", bytes.size() + 16);
  std::vector<asio::const_buffer> buffers{asio::buffer(head), asio::buffer(bytes.data(), bytes.size())};
  co_return co_await write_raw(impl_, std::move(buffers));
}

void HttpExchange::drop() {
  impl_.broken = true;
  if (!impl_.conn->upgraded) close_connection(*impl_.conn);
}

namespace {

asio::awaitable<void> run_handler(HttpServer::State& state, HttpExchange& exchange) {
  try {
    co_await state.handler(exchange);
  } catch (const std::exception& e) {
    VLOG_ERROR(kLog, "HTTP handler failed for {}: {}", exchange.request().target, e.what());
  }
}

// Serves the connection's requests; true when a WebSocket session took the connection over (its
// place is then given up when that session ends).
asio::awaitable<bool> session(std::shared_ptr<HttpServer::State> state, ConnSocket socket) {
  auto conn = std::make_shared<Connection>(std::move(socket), state->options.head_limit);
  auto strand = conn->stream.get_executor();
  std::weak_ptr<Connection> weak_conn = conn;
  auto id = state->add(
      [weak_conn, strand] {
        asio::post(strand, [weak_conn] {
          if (auto c = weak_conn.lock(); c && !c->upgraded) close_connection(*c);
        });
      },
      [weak_conn, strand, weak_state = std::weak_ptr<HttpServer::State>(state)](std::size_t hops) {
        asio::post(strand, [weak_conn, weak_state, hops] {
          auto c = weak_conn.lock();
          if (!c) return;  // it has ended, which gave up its place
          if (!c->awaiting_head || c->stream.read_limited()) {
            // Its head came in before the ask reached it: it is served, and another makes room.
            if (auto s = weak_state.lock()) s->ask_for_room(hops);
            return;
          }
          c->ask_hops = hops;
          c->stream.read_only_what_was_sent();
        });
      });
  if (!id) {
    close_connection(*conn);
    co_return false;
  }
  std::string peer;
  {
    boost::system::error_code ec;
    auto ep = conn->stream.socket_stream().socket().remote_endpoint(ec);
    if (!ec) peer = fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }
  if (state->options.before_request && !co_await state->options.before_request()) {
    close_connection(*conn);
    state->remove(*id);
    co_return false;
  }
  if (state->tls) {
    conn->stream.start_tls(*state->tls);
    conn->stream.socket_stream().expires_after(state->options.read_timeout);
    // A handshake under way counts as a head not sent yet: a full server may close it for another.
    const auto ticket = state->waiting_for_head(*id);
    conn->awaiting_head = true;
    auto [ec] = co_await conn->stream.tls()->async_handshake(asio::ssl::stream_base::server, use_tuple);
    conn->awaiting_head = false;
    state->head_arrived(ticket);
    const bool asked = conn->stream.read_limited();
    conn->stream.lift_read_limit();
    if (ec) {
      if (asked && ec == asio::error::operation_aborted) state->made_room();
      close_connection(*conn);
      state->remove(*id);
      co_return false;
    }
    if (asked) state->ask_for_room(conn->ask_hops);  // its handshake was through: another makes room
  }
  bool orderly = true;
  for (;;) {
    HttpExchange::Impl ex;
    ex.state = state;
    ex.conn = conn;
    ex.id = *id;
    ex.parser.body_limit(boost::none);
    ex.parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(state->options.head_limit, UINT32_MAX)));
    const auto head_deadline = std::chrono::steady_clock::now() + state->options.read_timeout;
    const auto ticket = state->waiting_for_head(*id);
    conn->awaiting_head = true;
    boost::system::error_code ec;
    for (;;) {
      conn->stream.socket_stream().expires_at(head_deadline);
      auto [read_ec, n] = co_await http::async_read_header(conn->stream, conn->buffer, ex.parser, use_tuple);
      (void)n;
      ec = read_ec;
      // Asked to make room, the read stopped at once: it goes on through the bytes that had come
      // by then (the parser and the buffer keep what came so far), within the same deadline.
      if (ec != asio::error::operation_aborted || conn->stream.read_allowance() == 0) break;
    }
    conn->awaiting_head = false;
    state->head_arrived(ticket);
    if (conn->stream.read_limited()) {
      conn->stream.lift_read_limit();
      if (!ec) {
        state->ask_for_room(conn->ask_hops);  // its head was in: it is served, another makes room
      } else if (ec == asio::error::operation_aborted) {
        state->made_room();
        orderly = false;
      }
    }
    if (ec) {
      const bool too_large = ec == http::error::header_limit || ec == http::error::buffer_overflow;
      const bool malformed = ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                             ec != http::error::end_of_stream;
      if (too_large || malformed) {
        const std::string_view answer = too_large ? kHeadTooLarge : kBadRequest;
        conn->stream.socket_stream().expires_after(state->options.write_timeout);
        co_await asio::async_write(conn->stream, asio::buffer(answer.data(), answer.size()), use_tuple);
      }
      break;
    }
    const auto& msg = ex.parser.get();
    ex.request.method = std::string(msg.method_string());
    ex.request.target = std::string(msg.target());
    ex.request.headers = copy_headers(msg);
    ex.request.version = msg.version();
    ex.request.peer = peer;
    auto upgrade = ex.request.header("Upgrade");
    auto connection = ex.request.header("Connection");
    ex.request.websocket_upgrade = upgrade && connection && contains_token(*upgrade, "websocket") &&
                                   contains_token(*connection, "upgrade");
    HttpExchange exchange(ex);
    co_await run_handler(*state, exchange);
    if (ex.answer == Answer::upgraded) co_return conn->websocket_owns;  // the session owns the connection now
    if (ex.answer == Answer::none && !ex.broken)
      co_await exchange.respond(HttpServerResponse::text(500, "no answer"));
    if (ex.answer == Answer::stream) {
      if (ex.chunked && !ex.broken) {
        co_await write_raw(ex, one_buffer(kLastChunk));
      }
      orderly = !ex.broken;
      break;
    }
    if (!keep_alive(ex)) {
      orderly = !ex.broken;
      break;
    }
  }
  if (orderly) co_await end_tls(*conn);
  close_connection(*conn);
  state->remove(*id);
  co_return false;
}

// Serves one connection; when it is done with it, whichever waits next in the queue is served.
asio::awaitable<void> serve_in_turn(std::shared_ptr<HttpServer::State> state, ConnSocket socket) {
  struct Release {
    std::shared_ptr<HttpServer::State> state;
    bool handed_over = false;
    ~Release() {
      if (!handed_over) serve_next(state);
    }
  } release{state};
  release.handed_over = co_await session(state, std::move(socket));
}

}  // namespace

static void serve_next(const std::shared_ptr<HttpServer::State>& state) {
  if (auto next = state->slots.release()) {
    auto ex = next->get_executor();
    asio::co_spawn(ex, serve_in_turn(state, std::move(*next)), asio::detached);
  }
}

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer::State> state) {
  AcceptErrorLog errors(fmt::format("HTTP server port {}", state->port));
  TurnedAwayLog turned_away(fmt::format("HTTP server port {}", state->port));
  for (;;) {
    auto conn_strand = connection_strand(state->executor);
    auto [ec, socket] = co_await state->acceptor.async_accept(conn_strand, use_tuple);
    if (ec) {
      if (!state->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or a connection reset before it was taken: wait a little, go on.
      errors.failed(ec.message());
      asio::steady_timer pause(state->accept_strand, std::chrono::milliseconds(20));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    errors.accepted();
    if (state->options.admit && !state->options.admit()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto admitted = state->slots.admit(socket);
    if (admitted == HttpServer::State::Slots::Admit::serve) {
      asio::co_spawn(conn_strand, serve_in_turn(state, std::move(socket)), asio::detached);
      continue;
    }
    if (admitted == HttpServer::State::Slots::Admit::refused) {
      boost::system::error_code ignored;
      socket.close(ignored);
      turned_away.turned_away("the queue is full");
    }
    // Full: the connection that has waited longest for its request head makes room.
    state->ask_for_room();
  }
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() {
  if (!state_) return;
  bool keep_connections = false;
  {
    std::lock_guard lock(state_->mutex);
    keep_connections = state_->listener_only;
  }
  if (!keep_connections) stop();
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(asio::any_io_executor executor, HttpServerOptions options,
                                                      HttpHandler handler) {
  try {
    (void)connection_strand(executor);
  } catch (const std::invalid_argument& e) {
    if (auto fd = options.listening_socket) ::close(*fd);
    return fail(e.what());
  }
  auto state = std::make_shared<State>(std::move(executor), std::move(options), std::move(handler));
  boost::system::error_code ec;
  if (const auto& identity = state->options.tls) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1,
                         ec);
    if (!ec) context->use_certificate_chain(asio::buffer(identity->certificate_chain), ec);
    if (!ec) context->use_private_key(asio::buffer(identity->private_key), asio::ssl::context::pem, ec);
    if (ec) {
      if (auto fd = state->options.listening_socket) ::close(*fd);
      return failf("the TLS certificate or key cannot be used: {}", ec.message());
    }
    state->tls = std::move(context);
  }
  auto& acc = state->acceptor;
  if (auto fd = state->options.listening_socket) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      int error = errno;
      ::close(*fd);
      return failf("the given listener cannot be used: {}", std::strerror(error));
    }
    acc.assign(bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), *fd, ec);
    // Listening again only updates the backlog; a socket that was merely bound starts here.
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec && !acc.is_open()) {
      ::close(*fd);
      return failf("the given listener cannot be used: {}", ec.message());
    }
    if (ec) return failf("the given listener cannot be used: {}", ec.message());
  } else {
    auto address = asio::ip::make_address(state->options.address, ec);
    if (ec) return failf("invalid listen address {}: {}", state->options.address, ec.message());
    tcp::endpoint endpoint(address, state->options.port);
    acc.open(endpoint.protocol(), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(endpoint, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return failf("listen on {}:{}: {}", state->options.address, state->options.port, ec.message());
  }
  state->port = acc.local_endpoint(ec).port();
  state->made_room_log.emplace(fmt::format("HTTP server port {}", state->port));
  asio::co_spawn(state->accept_strand, accept_loop(state), asio::detached);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

std::uint16_t HttpServer::port() const { return state_->port; }

std::size_t HttpServer::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

std::size_t HttpServer::queued_count() const { return state_->slots.queued(); }

void HttpServer::stop() {
  if (!state_) return;
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    for (auto& [id, live] : state_->connections) closers.push_back(live.close);
  }
  asio::post(state_->accept_strand, [s = state_] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
  });
  for (auto& c : closers) c();
  for (auto& queued : state_->slots.stop()) {
    boost::system::error_code ec;
    queued.close(ec);
  }
}

void HttpServer::stop_listening() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->listener_only = true;
  }
  asio::post(state_->accept_strand, [s = state_] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
  });
}

asio::awaitable<void> HttpServer::stopped() {
  // Runs after the close posted by stop(): the strand keeps the order of what was posted to it.
  co_await asio::post(state_->accept_strand, asio::use_awaitable);
}

}  // namespace vantrel_iphone_lib::net
