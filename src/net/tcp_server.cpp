// The plain TCP accept loop and its connections.
#include "net/tcp_server.hpp"

#include <mutex>
#include <vector>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "net/detail/accept_errors.hpp"
#include "net/detail/connection_slots.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// With this token a failed operation comes back as an error code beside its result. Plain
// use_awaitable would throw instead, and the error branches below would not be reached.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLog = "vantrel_iphone_lib::net";
}  // namespace

struct TcpConnection::Impl {
  explicit Impl(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::string buffer;  // bytes read but not yet handed out
  // "address:port" of the far end, or empty when the endpoint could not be read as the connection
  // was set up.
  std::string peer;
};

TcpConnection::TcpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConnection::~TcpConnection() {
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

const std::string& TcpConnection::peer() const { return impl_->peer; }

// Reads up to and including the next '\n'. One receive may bring more than the line, and the
// surplus stays in the buffer: with "ab\ncd" held, n is 3, "ab\n" is returned and "cd" is kept. If
// the peer then ends, the next call returns "cd" without a newline, and the one after that returns
// no value, which marks the end.
asio::awaitable<Result<std::optional<std::string>>> TcpConnection::read_line(std::size_t limit) {
  auto& im = *impl_;
  auto [ec, n] = co_await asio::async_read_until(im.socket, asio::dynamic_buffer(im.buffer, limit), '\n', use_tuple);
  if (!ec) {
    std::string line = im.buffer.substr(0, n);
    im.buffer.erase(0, n);
    co_return std::optional<std::string>(std::move(line));
  }
  if (ec == asio::error::eof) {
    if (im.buffer.empty()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::exchange(im.buffer, {}));
  }
  // async_read_until reports not_found when the buffer has grown to `limit` without a newline in
  // it.
  if (ec == asio::error::not_found) co_return fail("line too long");
  co_return fail(ec.message());
}

asio::awaitable<Result<std::optional<std::string>>> TcpConnection::read_some(std::size_t limit) {
  auto& im = *impl_;
  // Bytes left over from read_line go out first, without touching the socket; otherwise a caller
  // switching from lines to raw reads would lose them or get them out of order.
  if (!im.buffer.empty()) {
    auto n = std::min(limit, im.buffer.size());
    std::string out = im.buffer.substr(0, n);
    im.buffer.erase(0, n);
    co_return std::optional<std::string>(std::move(out));
  }
  // The allocation is capped at 64 KiB however large `limit` is, so a limit of 1 MiB still yields
  // at most 65536 bytes per call.
  std::string out(std::min<std::size_t>(limit, 64 * 1024), '\0');
  auto [ec, n] = co_await im.socket.async_read_some(asio::buffer(out), use_tuple);
  if (ec == asio::error::eof) co_return std::optional<std::string>();
  if (ec) co_return fail(ec.message());
  out.resize(n);
  co_return std::optional<std::string>(std::move(out));
}

// Completes once all bytes are written or an error occurs. `bytes` is only a view, so its owner
// must keep it alive until then, and writes must not overlap, as their pieces could interleave.
asio::awaitable<Result<void>> TcpConnection::write(std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  (void)n;
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

// Detects the end of the connection by reading until an error or end of file. Whatever arrives
// meanwhile is dropped, so use it only when no more input is wanted.
asio::awaitable<void> TcpConnection::wait_closed() {
  std::vector<char> sink(4096);
  for (;;) {
    auto [ec, n] = co_await impl_->socket.async_read_some(asio::buffer(sink), use_tuple);
    (void)n;
    if (ec) co_return;
  }
}

void TcpConnection::close() {
  // Posted to the socket's own executor, so that a call from another thread does not touch the
  // socket beside its running operations. The weak pointer lets the connection die before this
  // runs; its destructor has then closed the socket.
  asio::post(impl_->socket.get_executor(), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    boost::system::error_code ec;
    self->impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
    self->impl_->socket.close(ec);
  });
}

struct TcpServer::State {
  State(asio::any_io_executor ex, TcpHandler h, TcpServerOptions options)
      : executor(std::move(ex)), accept_strand(asio::make_strand(executor)), acceptor(accept_strand),
        handler(std::move(h)), slots(options.max_connections, options.max_queued) {}
  // The order of these three matters: members are initialised as declared, the strand is made from
  // the executor and the acceptor from the strand.
  asio::any_io_executor executor;
  asio::any_io_executor accept_strand;
  tcp::acceptor acceptor;
  TcpHandler handler;
  detail::ConnectionSlots<> slots;
  std::uint16_t port = 0;
  // Guards `connections`, `next_id` and `stopped`.
  mutable std::mutex mutex;
  // Weak, so that being listed here does not keep a connection alive.
  std::unordered_map<std::uint64_t, std::weak_ptr<TcpConnection>> connections;
  std::uint64_t next_id = 0;
  bool stopped = false;
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<TcpServer::State> state, tcp::socket socket) {
  auto impl = std::make_unique<TcpConnection::Impl>(std::move(socket));
  boost::system::error_code ec;
  auto ep = impl->socket.remote_endpoint(ec);
  if (!ec) impl->peer = fmt::format("{}:{}", ep.address().to_string(), ep.port());
  auto conn = std::make_shared<TcpConnection>(std::move(impl));
  std::uint64_t id;
  {
    std::lock_guard lock(state->mutex);
    // Checked under the same lock that registers the connection: either stop() finds it in the map
    // and closes it, or it sees the flag here and ends, its destructor closing the socket.
    if (state->stopped) co_return;
    id = state->next_id++;
    state->connections.emplace(id, conn);
  }
  // An exception from the handler becomes a log line, so that the entry is still erased and the
  // connection closed below.
  try {
    co_await state->handler(conn);
  } catch (const std::exception& e) {
    VLOG_ERROR(kLog, "TCP handler failed for {}: {}", conn->peer(), e.what());
  }
  {
    std::lock_guard lock(state->mutex);
    state->connections.erase(id);
  }
  conn->close();
}

// Handles one connection; then whichever waits next in the queue is handled in its place.
asio::awaitable<void> serve_in_turn(std::shared_ptr<TcpServer::State> state, tcp::socket socket) {
  // Giving the slot back in a destructor covers each way out of the coroutine, an exception
  // included. A socket taken from the queue starts on its own executor, the strand it was accepted
  // on.
  struct Release {
    std::shared_ptr<TcpServer::State> state;
    ~Release() {
      if (auto next = state->slots.release()) {
        auto ex = next->get_executor();
        asio::co_spawn(ex, serve_in_turn(state, std::move(*next)), asio::detached);
      }
    }
  } release{state};
  co_await serve(state, std::move(socket));
}

asio::awaitable<void> accept_loop(std::shared_ptr<TcpServer::State> state) {
  detail::AcceptErrorLog errors(fmt::format("TCP server port {}", state->port));
  detail::TurnedAwayLog turned_away(fmt::format("TCP server port {}", state->port));
  for (;;) {
    // A strand per connection: the accepted socket is bound to it and its handler is spawned on
    // it, which is also where close() posts.
    auto conn_strand = asio::any_io_executor(asio::make_strand(state->executor));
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
    switch (state->slots.admit(socket)) {
      case detail::ConnectionSlots<>::Admit::serve:
        asio::co_spawn(conn_strand, serve_in_turn(state, std::move(socket)), asio::detached);
        break;
      case detail::ConnectionSlots<>::Admit::queued:
        break;
      case detail::ConnectionSlots<>::Admit::refused: {
        boost::system::error_code ignored;
        socket.close(ignored);
        turned_away.turned_away("the queue is full");
        break;
      }
    }
  }
}

}  // namespace

TcpServer::TcpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
TcpServer::~TcpServer() { stop(); }

Result<std::unique_ptr<TcpServer>> TcpServer::start(asio::any_io_executor executor, std::string address,
                                                     std::uint16_t port, TcpHandler handler,
                                                     TcpServerOptions options) {
  auto state = std::make_shared<State>(std::move(executor), std::move(handler), options);
  boost::system::error_code ec;
  // Takes a numeric address only; a name such as "localhost" is not resolved and fails here.
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return failf("invalid listen address {}: {}", address, ec.message());
  tcp::endpoint endpoint(addr, port);
  auto& acc = state->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return failf("listen on {}:{}: {}", address, port, ec.message());
  // Read back from the socket because port 0 lets the system choose one. It is set before the
  // accept loop starts, which puts it in its log names.
  state->port = acc.local_endpoint(ec).port();
  asio::co_spawn(state->accept_strand, accept_loop(state), asio::detached);
  return std::unique_ptr<TcpServer>(new TcpServer(std::move(state)));
}

std::uint16_t TcpServer::port() const { return state_->port; }

// Counts connections whose handler has not yet returned, including those already told to close;
// queued ones are not in the map.
std::size_t TcpServer::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

std::size_t TcpServer::queued_count() const { return state_->slots.queued(); }

void TcpServer::stop() {
  // Strong references are gathered under the lock and closed after it is released. A second call,
  // such as the destructor's after an explicit stop(), returns early.
  std::vector<std::shared_ptr<TcpConnection>> live;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    for (auto& [id, weak] : state_->connections)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  // The accept loop uses the acceptor on this strand, so the close is posted there; it aborts the
  // pending accept and the loop ends. The captured state outlives the server object.
  asio::post(state_->accept_strand, [s = state_] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
  });
  for (auto& c : live) c->close();
  for (auto& queued : state_->slots.stop()) {
    boost::system::error_code ec;
    queued.close(ec);
  }
}

// Meaningful only after stop(). It tells that the acceptor is closed, not that running handlers
// have returned.
asio::awaitable<void> TcpServer::stopped() {
  // Runs after the close posted by stop(): the strand keeps the order of what was posted to it.
  co_await asio::post(state_->accept_strand, asio::use_awaitable);
}

}  // namespace vantrel_iphone_lib::net
