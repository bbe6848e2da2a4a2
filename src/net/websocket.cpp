// WebSocket sessions (both ends), the client's connect and the server's upgrade step.
#include "net/websocket.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/detail/websocket_impl.hpp"
#include "utils/run_on.hpp"

namespace vantrel_iphone_lib::net {

using namespace detail;
namespace websocket = beast::websocket;

namespace {

bool is_end_of_connection(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == http::error::end_of_stream;
}

// Sessions that hand out control frames. A read of the next data message runs while the reader
// waits; each control frame that arrives meanwhile is handed out at once, and the data message
// when it is complete. The next read starts only when the reader asks and nothing waits, so the
// session never reads ahead of its reader by more than the frames of one message.

// The session has ended for its reader: the idle watch has nothing more to look after.
void end_idle_watch(WebSocket::Impl& impl) {
  if (impl.idle_timer) impl.idle_timer->cancel();
}

void wake_reader(WebSocket::Impl& impl) {
  if (impl.arrival_waiter) impl.arrival_waiter->cancel();
}

void start_message_read(std::shared_ptr<WebSocket::Impl> impl) {
  impl->reading = true;
  impl->read_buffer.clear();
  auto& ws = impl->ws;
  auto& buffer = impl->read_buffer;
  auto strand = impl->strand;
  ws.async_read(buffer, asio::bind_executor(strand, [impl = std::move(impl)](boost::system::error_code ec, std::size_t) {
    impl->reading = false;
    if (ec || impl->control_overflow) end_idle_watch(*impl);
    if (impl->control_overflow) {
      // The reader is far behind a flood of control frames: none of it is handed out.
      impl->arrived.clear();
      impl->control_waiting = 0;
      impl->ended = failf("more than {} control frames waiting to be read", impl->control_backlog);
    } else if (is_end_of_connection(ec)) {
      impl->ended = std::optional<WsMessage>();
    } else if (ec) {
      impl->ended = fail(ec.message());
    } else {
      ++impl->arrivals;
      impl->arrived.push_back(WsMessage{impl->ws.got_text(), beast::buffers_to_string(impl->read_buffer.data())});
    }
    impl->read_buffer.clear();
    wake_reader(*impl);
  }));
}

asio::awaitable<Result<std::optional<WsMessage>>> read_in_arrival_order(std::shared_ptr<WebSocket::Impl> impl) {
  for (;;) {
    if (!impl->arrived.empty()) {
      WsMessage next = std::move(impl->arrived.front());
      impl->arrived.pop_front();
      if (next.kind != WsMessage::Kind::data) --impl->control_waiting;
      co_return std::optional<WsMessage>(std::move(next));
    }
    if (impl->ended) co_return *impl->ended;
    if (!impl->reading) start_message_read(impl);
    // Everything here runs on the session's strand: nothing can arrive between the looks above
    // and the start of this wait.
    auto wait = std::make_shared<asio::steady_timer>(impl->strand, asio::steady_timer::time_point::max());
    impl->arrival_waiter = wait;
    auto [ec] = co_await wait->async_wait(use_tuple);
    (void)ec;
    impl->arrival_waiter = nullptr;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

void hand_out_control_frames(WebSocket::Impl& impl, std::size_t backlog) {
  impl.control_messages = true;
  impl.control_backlog = backlog;
  // The callback belongs to the stream, which the session owns: the raw pointer cannot dangle.
  impl.ws.control_callback([session = &impl](websocket::frame_type kind, beast::string_view payload) {
    ++session->arrivals;
    if (session->control_overflow) return;
    if (session->control_waiting >= session->control_backlog) {
      // The read in progress must end now, or the queue would grow for as long as the peer sends.
      session->control_overflow = true;
      boost::system::error_code ignored;
      beast::get_lowest_layer(session->ws).socket().close(ignored);
      return;
    }
    auto as_kind = kind == websocket::frame_type::ping   ? WsMessage::Kind::ping
                   : kind == websocket::frame_type::pong ? WsMessage::Kind::pong
                                                         : WsMessage::Kind::close;
    session->arrived.push_back(WsMessage{false, std::string(payload), as_kind});
    ++session->control_waiting;
    wake_reader(*session);
  });
}

asio::awaitable<Result<std::optional<WsMessage>>> read_on_strand(std::shared_ptr<WebSocket::Impl> impl) {
  if (impl->control_messages) co_return co_await read_in_arrival_order(std::move(impl));
  impl->read_buffer.clear();
  auto [ec, n] = co_await impl->ws.async_read(impl->read_buffer, use_tuple);
  (void)n;
  if (ec) end_idle_watch(*impl);
  if (is_end_of_connection(ec)) co_return std::optional<WsMessage>();
  if (ec) co_return fail(ec.message());
  ++impl->arrivals;
  WsMessage msg{impl->ws.got_text(), beast::buffers_to_string(impl->read_buffer.data())};
  impl->read_buffer.clear();
  co_return std::optional<WsMessage>(std::move(msg));
}

// Waits until no other write is in flight, then marks this one as the writer.
asio::awaitable<void> take_write_turn(WebSocket::Impl& impl) {
  while (impl.writing) {
    auto timer = std::make_shared<asio::steady_timer>(impl.strand, asio::steady_timer::time_point::max());
    impl.write_waiters.push_back(timer);
    auto [ec] = co_await timer->async_wait(use_tuple);
    std::erase(impl.write_waiters, timer);
    // Woken by the previous writer (operation_aborted) or cancelled: either way check again,
    // unless this task itself is being cancelled.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
    (void)ec;
  }
  impl.writing = true;
}

void give_write_turn(WebSocket::Impl& impl) {
  impl.writing = false;
  if (!impl.write_waiters.empty()) impl.write_waiters.front()->cancel();
}

asio::awaitable<Result<void>> write_on_strand(std::shared_ptr<WebSocket::Impl> impl, std::string data,
                                              bool text) {
  co_await take_write_turn(*impl);
  impl->ws.text(text);
  auto [ec, n] = co_await impl->ws.async_write(asio::buffer(data), use_tuple);
  (void)n;
  give_write_turn(*impl);
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> close_on_strand(std::shared_ptr<WebSocket::Impl> impl) {
  if (!impl->ws.is_open()) co_return Result<void>{};
  auto [ec] = co_await impl->ws.async_close(websocket::close_code::normal, use_tuple);
  if (ec && !is_end_of_connection(ec)) co_return fail(ec.message());
  co_return Result<void>{};
}

void apply_limits(websocket::stream<ConnStream>& ws, std::size_t message_limit,
                  beast::role_type role) {
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(role));
  ws.read_message_max(message_limit);
}

// The server's idle limit, kept by one timer that ticks every half limit and compares the count
// of what arrived. Beast can keep it itself, but it sets its timer anew for every read: on the
// page's WebSocket, which brings a key event for each of hundreds of phones at once, that cost
// more than the rest of the read, on the one thread that hands every phone its events.
void watch_idle(const std::shared_ptr<WebSocket::Impl>& impl, std::chrono::milliseconds half, std::uint64_t seen,
                bool pinged) {
  impl->idle_timer->expires_after(half);
  impl->idle_timer->async_wait([weak = std::weak_ptr(impl), half, seen, pinged](boost::system::error_code ec) {
    auto impl = weak.lock();
    if (ec || !impl || !impl->ws.is_open()) return;
    if (impl->arrivals != seen) return watch_idle(impl, half, impl->arrivals, false);
    if (!pinged) {
      // A peer that still lives answers with a pong, which counts as arrived.
      if (!impl->ping_pending) {
        impl->ping_pending = true;
        impl->ws.async_ping({}, asio::bind_executor(impl->strand, [impl](boost::system::error_code) {
          impl->ping_pending = false;
        }));
      }
      return watch_idle(impl, half, seen, true);
    }
    // Nothing for the whole limit: the session ends, and its reader sees the end.
    boost::system::error_code ignored;
    beast::get_lowest_layer(impl->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(impl->ws).socket().close(ignored);
  });
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() {
  // A session that hands out control frames may have a read of the next message running; with its
  // last handle gone nobody will take what it reads, so the connection ends here.
  if (impl_ && impl_->control_messages) abort();
}

namespace {

// Whether the calling task already runs on the session's strand (then it needs no hop to it).
bool on_session_strand(const WebSocket::Impl& impl) {
  const auto* strand = impl.strand.target<ConnStrand>();
  return strand && strand->running_in_this_thread();
}

}  // namespace

// Not a coroutine itself: a reader on the session's strand (the page's, with a key event for each
// of hundreds of phones at once) gets the read's own coroutine, without one more frame per message.
asio::awaitable<Result<std::optional<WsMessage>>> WebSocket::read() {
  if (on_session_strand(*impl_)) return read_on_strand(impl_);
  return runtime::run_on(impl_->strand, read_on_strand(impl_));
}

asio::awaitable<Result<void>> WebSocket::write_text(std::string_view text) {
  if (on_session_strand(*impl_)) co_return co_await write_on_strand(impl_, std::string(text), true);
  co_return co_await runtime::run_on(impl_->strand, write_on_strand(impl_, std::string(text), true));
}

asio::awaitable<Result<void>> WebSocket::write_binary(std::string_view data) {
  if (on_session_strand(*impl_)) co_return co_await write_on_strand(impl_, std::string(data), false);
  co_return co_await runtime::run_on(impl_->strand, write_on_strand(impl_, std::string(data), false));
}

asio::awaitable<Result<void>> WebSocket::close() {
  co_return co_await runtime::run_on(impl_->strand, close_on_strand(impl_));
}

void WebSocket::abort() {
  asio::post(impl_->strand, [impl = impl_] {
    end_idle_watch(*impl);
    boost::system::error_code ec;
    beast::get_lowest_layer(impl->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(impl->ws).socket().close(ec);
  });
}

const std::string& WebSocket::peer() const { return impl_->peer; }

asio::any_io_executor WebSocket::executor() const { return impl_->strand; }

namespace {

// Runs on the new session's strand from the first connection attempt on.
asio::awaitable<Result<std::shared_ptr<WebSocket>>> connect_on_strand(ConnStrand strand, std::string url_text,
                                                                      WsClientOptions options) {
  auto url = parse_url(url_text);
  if (!url) co_return std::unexpected(url.error());
  if (url->scheme != "ws") co_return failf("not a WebSocket address: {}", url_text);
  ConnStream stream{std::move(strand)};
  auto deadline = Clock::now() + options.connect_timeout + options.handshake_timeout;
  auto connected = co_await connect_stream(stream, *url, options.connect_timeout, deadline);
  if (!connected) co_return fail(connected.error().message);
  std::string peer = url->host_port();
  auto impl = std::make_shared<WebSocket::Impl>(std::move(stream), peer);
  auto& ws = impl->ws;
  beast::get_lowest_layer(ws).expires_never();
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.handshake_timeout = options.handshake_timeout;
  ws.set_option(timeouts);
  ws.read_message_max(options.message_limit);
  ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, url->host_port(), url->target, use_tuple);
  if (ec == websocket::error::upgrade_declined)
    co_return failf("websocket handshake refused: {}", res.result_int());
  if (ec) co_return fail(ec.message());
  co_return std::make_shared<WebSocket>(std::move(impl));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WebSocket>>> ws_connect(std::string url, WsClientOptions options) {
  auto strand = connection_strand(co_await asio::this_coro::executor);
  co_return co_await runtime::run_on(strand, connect_on_strand(strand, std::move(url), std::move(options)));
}

namespace detail {

asio::awaitable<Result<std::shared_ptr<WebSocket::Impl>>> accept_upgrade(
    ConnStream stream, http::request<http::empty_body> request, WsServerOptions options,
    std::string peer, std::size_t default_message_limit) {
  auto impl = std::make_shared<WebSocket::Impl>(std::move(stream), std::move(peer));
  apply_limits(impl->ws, options.message_limit.value_or(default_message_limit), beast::role_type::server);
  // Beast keeps the handshake's limit; the idle limit is kept by watch_idle.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = options.handshake_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  impl->ws.set_option(timeouts);
  if (options.control_messages) {
    hand_out_control_frames(*impl, options.control_backlog);
  } else if (options.idle_timeout) {
    // Control frames count as arrivals too: the pong that answers the watch's ping above all.
    impl->ws.control_callback([session = impl.get()](websocket::frame_type, beast::string_view) { ++session->arrivals; });
  }
  impl->ws.set_option(websocket::stream_base::decorator([headers = std::move(options.extra_headers)](websocket::response_type& res) {
    for (const auto& [name, value] : headers) res.set(name, value);
  }));
  auto [ec] = co_await impl->ws.async_accept(request, use_tuple);
  if (ec) co_return fail(ec.message());
  if (options.idle_timeout) {
    impl->idle_timer = std::make_unique<asio::steady_timer>(impl->strand);
    watch_idle(impl, options.idle_limit / 2, impl->arrivals, false);
  }
  co_return impl;
}

}  // namespace detail
}  // namespace vantrel_iphone_lib::net
