// Keep-alive connections of the local HTTP client, and the exchange on one of them.
#include "net/http_pool.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/detail/beast.hpp"

namespace vantrel_iphone_lib::net {

using namespace detail;

namespace {

struct Connection {
  explicit Connection(asio::any_io_executor executor) : socket(std::move(executor)) {}
  tcp::socket socket;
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

}  // namespace

struct HttpPool::Impl : std::enable_shared_from_this<HttpPool::Impl> {
  Impl(asio::any_io_executor ex, HttpPoolOptions opts) : executor(ex), options(opts), sweeper(std::move(ex)) {}

  asio::any_io_executor executor;
  HttpPoolOptions options;
  mutable std::mutex mutex;  // guards what follows; the sweeper's every use is under it too
  std::unordered_map<std::string, std::vector<ConnectionPtr>> idle;  // the most recently used last
  asio::steady_timer sweeper;
  bool sweeping = false;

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

// Ends what is under way on a connection once `at` has passed: the socket is shut down, so that
// the operation running then and any started after it end at once. The timer's handler runs on
// the calling task's strand, as the exchange does, so the two never touch the socket at the same
// time; a handler that comes late finds `over` set and leaves the connection alone (it may be
// back in the pool by then).
class Deadline {
 public:
  Deadline(asio::any_io_executor strand, const ConnectionPtr& connection, Clock::time_point at)
      : timer_(std::move(strand)), state_(std::make_shared<State>()) {
    state_->connection = connection;
    timer_.expires_at(at);
    timer_.async_wait([state = state_](boost::system::error_code ec) {
      if (ec || state->over) return;
      auto c = state->connection.lock();
      if (!c) return;
      state->fired = true;
      boost::system::error_code ignored;
      c->socket.shutdown(tcp::socket::shutdown_both, ignored);
      c->socket.cancel(ignored);
    });
  }
  ~Deadline() {
    state_->over = true;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool fired() const { return state_->fired; }

 private:
  struct State {
    std::weak_ptr<Connection> connection;
    bool over = false;
    bool fired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

HttpError failure(HttpStage stage, const boost::system::error_code& ec, std::size_t written, bool timed_out) {
  if (!timed_out) return stage_error(stage, ec, written);
  HttpError err;
  err.stage = stage;
  err.bytes_written = written;
  err.timed_out = true;
  err.message = fmt::format("{} timed out", stage_name(stage));
  return err;
}

asio::awaitable<HttpResult<void>> connect(const ConnectionPtr& c, const Url& url, std::chrono::milliseconds limit,
                                          Clock::time_point deadline) {
  auto strand = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(url.host, ec);
  if (!ec) {
    endpoints.emplace_back(address, url.port);
  } else {
    tcp::resolver resolver(strand);
    auto [rec, results] = co_await resolver.async_resolve(url.host, std::to_string(url.port), use_tuple);
    if (rec) co_return std::unexpected(stage_error(HttpStage::resolve, rec));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty())
      co_return std::unexpected(HttpError{HttpStage::resolve, "could not resolve to any address"});
  }
  Deadline watch(strand, c, std::min(deadline, Clock::now() + limit));
  boost::system::error_code cec;
  for (const auto& endpoint : endpoints) {
    if (watch.fired()) break;
    if (c->socket.is_open()) c->socket.close(cec);
    std::tie(cec) = co_await c->socket.async_connect(endpoint, use_tuple);
    if (!cec) break;
  }
  if (watch.fired()) co_return std::unexpected(failure(HttpStage::connect, cec, 0, true));
  if (cec) co_return std::unexpected(stage_error(HttpStage::connect, cec));
  c->socket.set_option(tcp::no_delay(true), ec);
  co_return HttpResult<void>{};
}

}  // namespace

asio::awaitable<HttpResult<HttpResponse>> pooled_exchange(HttpPool& pool, http::request<http::string_body> req,
                                                          const Url& url, const HttpClientOptions& options) {
  auto strand = co_await asio::this_coro::executor;
  auto& impl = pool.impl();
  auto deadline = Clock::now() + options.total_timeout;
  auto key = url.host_port();
  for (;;) {
    auto connection = impl.take(key);
    bool reused = connection != nullptr;
    if (!connection) {
      connection = std::make_shared<Connection>(impl.executor);
      auto connected = co_await connect(connection, url, options.connect_timeout, deadline);
      if (!connected) co_return std::unexpected(connected.error());
    }
    HttpResponse out;
    bool keep = false;
    {
      Deadline watch(strand, connection, deadline);
      http::serializer<true, http::string_body> sr(req);
      auto [wec, written] = co_await http::async_write(connection->socket, sr, use_tuple);
      if (wec || watch.fired()) {
        // An idle connection that broke before any byte of the request left: nothing was sent,
        // so the request may go on another one.
        if (reused && written == 0 && !watch.fired()) continue;
        co_return std::unexpected(failure(HttpStage::write, wec, written, watch.fired()));
      }
      http::response_parser<http::string_body> parser;
      parser.body_limit(options.body_limit);
      if (req.method() == http::verb::head) parser.skip(true);  // the answer to HEAD has no body
      auto [rec, n] = co_await http::async_read(connection->socket, connection->buffer, parser, use_tuple);
      (void)n;
      if (rec || watch.fired()) co_return std::unexpected(failure(HttpStage::read, rec, written, watch.fired()));
      keep = parser.keep_alive() && !watch.fired();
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
