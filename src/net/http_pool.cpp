// Keep-alive connections of the local HTTP client, and the exchange on one of them.
#include "net/http_pool.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "net/detail/beast.hpp"

namespace vantrel_iphone_lib::net {

using namespace detail;

namespace {

// The socket is bound to the context's plain executor, not to any caller's strand: it passes from
// task to task, and its completions go to the strand of the task that waits for them anyway. A
// concrete executor type costs its reads and writes no type-erased dispatch.
struct Connection {
  explicit Connection(IoExecutor executor) : socket(executor) {}
  asio::basic_stream_socket<tcp, IoExecutor> socket;
  beast::flat_buffer buffer;
  Clock::time_point idle_since{};
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Whether an idle connection can carry a request: the server has not closed it (nothing to read
// yet), and it holds no stray bytes that would be taken for the next answer.
bool still_open(Connection& c) {
  if (!c.socket.is_open() || c.buffer.size() != 0) return false;
  char byte = 0;
  auto n = ::recv(c.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The time limit of one exchange on one connection. `over` and `fired` are only touched on the
// exchange's strand: by the exchange, and by what the pool posts there when the limit has passed.
struct Watch {
  asio::any_io_executor strand;
  std::weak_ptr<Connection> connection;
  bool over = false;   // the exchange has let go of the connection
  bool fired = false;  // the limit passed while it held it
  bool listed = true;  // in the pool's list; under the pool's lock
};
using WatchPtr = std::shared_ptr<Watch>;

// Ends what is under way on the connection: the socket is shut down, so that the operation
// running and any started after it end at once.
void expire(const WatchPtr& w) {
  if (w->over) return;
  w->fired = true;
  if (auto c = w->connection.lock()) {
    boost::system::error_code ignored;
    c->socket.shutdown(asio::socket_base::shutdown_both, ignored);
    c->socket.cancel(ignored);
  }
}

}  // namespace

// The pool also keeps the time limits of the exchanges under way, in one list with one timer for
// the earliest: a timer per exchange would cost every request a wait set up and a cancellation
// sent through the scheduler, though almost no request ever reaches its limit.
struct HttpPool::Impl : std::enable_shared_from_this<HttpPool::Impl> {
  Impl(asio::any_io_executor ex, HttpPoolOptions opts)
      : executor(context_executor(ex)), options(opts), sweeper(ex), limiter(std::move(ex)) {}

  IoExecutor executor;  // the connections'
  HttpPoolOptions options;
  mutable std::mutex mutex;  // guards what follows; every use of the two timers is under it too
  std::unordered_map<std::string, std::vector<ConnectionPtr>> idle;  // the most recently used last
  asio::steady_timer sweeper;
  bool sweeping = false;
  std::multimap<Clock::time_point, WatchPtr> watches;
  asio::steady_timer limiter;
  Clock::time_point limiter_at = Clock::time_point::max();

  // The most recently used idle connection to `key` that can carry a request; those that cannot
  // are closed on the way. None when there is none.
  ConnectionPtr take(const std::string& key) {
    auto now = Clock::now();
    for (;;) {
      ConnectionPtr candidate;
      {
        std::lock_guard lock(mutex);
        auto it = idle.find(key);
        if (it == idle.end()) return nullptr;
        candidate = std::move(it->second.back());
        it->second.pop_back();
        if (it->second.empty()) idle.erase(it);
      }
      if (now - candidate->idle_since < options.idle_limit && still_open(*candidate)) return candidate;
      // Dropped here, outside the lock: the socket closes.
    }
  }

  void give_back(const std::string& key, ConnectionPtr connection) {
    connection->idle_since = Clock::now();
    std::vector<ConnectionPtr> closing;
    std::lock_guard lock(mutex);
    auto& list = idle[key];
    list.push_back(std::move(connection));
    while (list.size() > options.idle_per_origin) {
      closing.push_back(std::move(list.front()));
      list.erase(list.begin());
    }
    if (!sweeping) schedule_sweep();
  }

  // The connections nobody came back for are closed once past the idle limit, so that a server
  // no longer asked (or one that closed them itself) does not keep a connection of ours open.
  void schedule_sweep() {
    sweeping = true;
    sweeper.expires_after(options.idle_limit);
    sweeper.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->sweep();
    });
  }

  void sweep() {
    auto now = Clock::now();
    std::vector<ConnectionPtr> closing;
    std::lock_guard lock(mutex);
    for (auto it = idle.begin(); it != idle.end();) {
      std::erase_if(it->second, [&](ConnectionPtr& c) {
        if (now - c->idle_since < options.idle_limit) return false;
        closing.push_back(std::move(c));
        return true;
      });
      it = it->second.empty() ? idle.erase(it) : std::next(it);
    }
    sweeping = false;
    if (!idle.empty()) schedule_sweep();
  }

  using WatchEntry = std::multimap<Clock::time_point, WatchPtr>::iterator;

  WatchEntry watch(const WatchPtr& w, Clock::time_point at) {
    std::lock_guard lock(mutex);
    auto entry = watches.emplace(at, w);
    if (at < limiter_at) arm_limiter(at);
    return entry;
  }

  void unwatch(const WatchPtr& w, WatchEntry entry) {
    std::lock_guard lock(mutex);
    if (w->listed) watches.erase(entry);
    // The timer stays set: it goes off for nothing at worst, once, and is set for the next.
  }

  void arm_limiter(Clock::time_point at) {
    limiter_at = at;
    limiter.expires_at(at);
    limiter.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;  // set anew meanwhile
      if (auto self = weak.lock()) self->limits_passed();
    });
  }

  void limits_passed() {
    std::vector<WatchPtr> passed;
    {
      std::lock_guard lock(mutex);
      auto now = Clock::now();
      auto end = watches.upper_bound(now);
      for (auto it = watches.begin(); it != end; ++it) {
        it->second->listed = false;
        passed.push_back(std::move(it->second));
      }
      watches.erase(watches.begin(), end);
      limiter_at = Clock::time_point::max();
      if (!watches.empty()) arm_limiter(watches.begin()->first);
    }
    for (auto& w : passed) asio::post(w->strand, [w] { expire(w); });
  }
};

HttpPool::HttpPool(asio::any_io_executor executor, HttpPoolOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), options)) {}

HttpPool::~HttpPool() = default;

const HttpPoolOptions& HttpPool::options() const { return impl_->options; }

void HttpPool::forget(const std::string& host, std::uint16_t port) {
  std::vector<ConnectionPtr> closing;
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->idle.find(host + ":" + std::to_string(port));
  if (it == impl_->idle.end()) return;
  closing = std::move(it->second);
  impl_->idle.erase(it);
}

std::size_t HttpPool::idle_connections() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& [key, conns] : impl_->idle) n += conns.size();
  return n;
}

namespace detail {

namespace {

// One exchange's hold on a connection until `at`, from the calling task's strand.
class Limit {
 public:
  Limit(HttpPool::Impl& pool, asio::any_io_executor strand, const ConnectionPtr& connection, Clock::time_point at)
      : pool_(pool), watch_(std::make_shared<Watch>()) {
    watch_->strand = std::move(strand);
    watch_->connection = connection;
    entry_ = pool_.watch(watch_, at);
  }
  ~Limit() {
    watch_->over = true;
    pool_.unwatch(watch_, entry_);
  }
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;

  bool passed() const { return watch_->fired; }

 private:
  HttpPool::Impl& pool_;
  WatchPtr watch_;
  HttpPool::Impl::WatchEntry entry_;
};

// The request line and headers as they go on the wire, as Beast's writer would put them (the
// caller's headers in order, then Host unless given, then the body's length), without building a
// message and running its serializer for every agent request. The caller has checked the texts
// (no line breaks: request_url in http_client.cpp).
std::string request_head(const HttpRequest& request, const Url& url) {
  std::string head;
  head.reserve(160 + url.target.size());
  head.append(request.method).append(" ").append(url.target).append(" HTTP/1.1\r\n");
  bool with_length = !request.body.empty() || needs_length(request.method);
  for (const auto& [name, value] : request.headers) {
    if (with_length && HttpRequest::same_name(name, "Content-Length")) continue;  // the body's own length goes out
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (!request.has_header("Host")) head.append("Host: ").append(url.host_port()).append("\r\n");
  if (with_length) head.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
  head.append("\r\n");
  return head;
}

HttpError failure(HttpStage stage, const boost::system::error_code& ec, std::size_t written, bool timed_out) {
  if (!timed_out) return stage_error(stage, ec, written);
  HttpError err;
  err.stage = stage;
  err.bytes_written = written;
  err.timed_out = true;
  err.message = fmt::format("{} timed out", stage_name(stage));
  return err;
}

asio::awaitable<HttpResult<void>> connect(HttpPool::Impl& pool, const ConnectionPtr& c, const Url& url,
                                          std::chrono::milliseconds limit, Clock::time_point deadline) {
  auto strand = co_await asio::this_coro::executor;
  auto endpoints = co_await resolve(url);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  boost::system::error_code ec;
  Limit watch(pool, strand, c, std::min(deadline, Clock::now() + limit));
  boost::system::error_code cec;
  for (const auto& endpoint : *endpoints) {
    if (watch.passed()) break;
    if (c->socket.is_open()) c->socket.close(cec);
    std::tie(cec) = co_await c->socket.async_connect(endpoint, use_tuple);
    if (!cec) break;
  }
  if (watch.passed()) co_return std::unexpected(failure(HttpStage::connect, cec, 0, true));
  if (cec) co_return std::unexpected(stage_error(HttpStage::connect, cec));
  c->socket.set_option(tcp::no_delay(true), ec);
  // Writes are tried at once (see below); a full send buffer then answers at once too.
  c->socket.non_blocking(true, ec);
  co_return HttpResult<void>{};
}

}  // namespace

asio::awaitable<HttpResult<HttpResponse>> pooled_exchange(HttpPool& pool, const HttpRequest& request,
                                                          const Url& url, const HttpClientOptions& options) {
  auto head = request_head(request, url);
  std::array<asio::const_buffer, 2> wire{asio::buffer(head), asio::buffer(request.body)};
  auto strand = co_await asio::this_coro::executor;
  auto& impl = pool.impl();
  auto deadline = Clock::now() + options.total_timeout;
  auto key = url.host_port();
  for (;;) {
    auto connection = impl.take(key);
    bool reused = connection != nullptr;
    if (!connection) {
      connection = std::make_shared<Connection>(impl.executor);
      auto connected = co_await connect(impl, connection, url, options.connect_timeout, deadline);
      if (!connected) co_return std::unexpected(connected.error());
    }
    HttpResponse out;
    bool keep = false;
    {
      Limit watch(impl, strand, connection, deadline);
      // A small request fits the socket's send buffer whole: written at once, it costs no wait
      // for a completion. What does not fit is written as the socket takes it.
      boost::system::error_code wec;
      std::size_t written = asio::write(connection->socket, wire, wec);
      if (wec == asio::error::would_block || wec == asio::error::try_again) {
        beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(wire);
        rest.consume(written);
        auto [more_ec, more] = co_await asio::async_write(connection->socket, rest, use_tuple);
        wec = more_ec;
        written += more;
      }
      if (wec || watch.passed()) {
        // An idle connection that broke before any byte of the request left: nothing was sent,
        // so the request may go on another one.
        if (reused && written == 0 && !watch.passed()) continue;
        co_return std::unexpected(failure(HttpStage::write, wec, written, watch.passed()));
      }
      http::response_parser<http::string_body> parser;
      parser.body_limit(options.body_limit);
      if (request.method == "HEAD") parser.skip(true);  // the answer to HEAD has no body
      auto [rec, n] = co_await http::async_read(connection->socket, connection->buffer, parser, use_tuple);
      (void)n;
      if (rec || watch.passed()) co_return std::unexpected(failure(HttpStage::read, rec, written, watch.passed()));
      keep = parser.keep_alive();
      auto msg = parser.release();
      out.status = msg.result_int();
      out.reason = std::string(msg.reason());
      out.headers = copy_headers(msg);
      out.body = std::move(msg.body());
    }
    if (keep && connection->buffer.size() == 0) impl.give_back(key, std::move(connection));
    co_return out;
  }
}

}  // namespace detail
}  // namespace vantrel_iphone_lib::net
