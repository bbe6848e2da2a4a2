// The listener, the handshake of each connection, the registry and the routing of messages.
#include "open_api/connection.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "apple/timing.hpp"
#include "open_api/detail/connection_state.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace vantrel_iphone_lib::open_api::connection {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHandshakeFailed = "=====> listener accept accept_async stream err: ";

}  // namespace

// Nobody can send any more: the writer gets what is queued, then the end.
Outbox::~Outbox() { channel_->finish(); }

// Counts a message lost to a full channel and warns at most once per interval; a warning carries
// all losses since the previous one. With 5000 ms, drops at 0, 1, 2 and 6 s give a warning of 1 at
// once, silence twice, then a warning of 3. A zero last_warning_ means none was given yet, so the
// first drop is reported immediately.
void Outbox::dropped(std::chrono::milliseconds interval) {
  std::uint64_t count = 0;
  {
    std::lock_guard lock(mutex_);
    ++unreported_;
    auto now = std::chrono::steady_clock::now();
    if (last_warning_ != std::chrono::steady_clock::time_point{} && now - last_warning_ < interval) return;
    last_warning_ = now;
    count = std::exchange(unreported_, 0);
  }
  VLOG_WARN(kLogTarget, "open api connection {} does not read its messages: {} dropped", id_, count);
}

// Takes the settings by reference across a suspension, so the caller must keep them alive until
// the wait ends; callers here pass a copy of their own.
asio::awaitable<void> pause(const Settings& settings, std::chrono::milliseconds duration) {
  if (settings.sleep)
    co_await settings.sleep(duration);
  else
    co_await apple::real_sleep(duration);
}

Error open_api_port_error() { return Error{"openapi.portError"}; }

namespace {

using StatePtr = std::shared_ptr<OpenApi::State>;

// Runs in the new connection's own task: while the server is marked closed, the connection is
// held a moment and closed without a handshake.
asio::awaitable<bool> admit(std::weak_ptr<OpenApi::State> weak) {
  auto s = weak.lock();
  if (!s) co_return false;
  if (!s->stop_flag.load()) co_return true;
  VLOG_DEBUG(kLogTarget, "=====> loop OpenApi websocket is closed!");
  auto settings = s->settings_now();
  co_await pause(settings, settings.refuse_delay);
  co_return false;
}

// One connection, from its handshake to the end of its reader.
asio::awaitable<void> serve(std::weak_ptr<OpenApi::State> weak, net::HttpExchange& exchange) {
  auto s = weak.lock();
  // The state is already gone, so there is nothing left to serve this connection with.
  if (!s) {
    exchange.drop();
    co_return;
  }
  OpenApi api(s);
  const auto& request = exchange.request();
  if (!request.websocket_upgrade) {
    VLOG_ERROR(kLogTarget, "{}not a WebSocket handshake: {} {}", kHandshakeFailed, request.method, request.target);
    co_await exchange.respond(net::HttpServerResponse::text(400, "a WebSocket handshake is expected\n"));
    exchange.drop();
    co_return;
  }
  // A browser always names the page's origin; only the program's own page may connect from one.
  auto origin = request.header("Origin");
  // A missing Origin passes this test, which is how scripts get in.
  if (origin && !api.is_page_origin(*origin)) {
    VLOG_ERROR(kLogTarget, "{}origin {} is not allowed", kHandshakeFailed, *origin);
    co_await exchange.respond(net::HttpServerResponse::text(403, "forbidden origin\n"));
    exchange.drop();
    co_return;
  }
  const auto settings = s->settings_now();
  net::WsServerOptions options;
  options.message_limit = settings.message_limit;
  // Keep-alive pings would come back as pongs, and every pong is read as a request.
  options.idle_timeout = false;
  options.handshake_timeout = settings.handshake_timeout;
  options.control_messages = true;
  options.control_backlog = kControlBacklog;
  auto ws = co_await exchange.accept_websocket(std::move(options));
  if (!ws) {
    VLOG_ERROR(kLogTarget, "{}{}", kHandshakeFailed, ws.error());
    co_return;
  }

  const std::string id = std::to_string(s->connection_counter.fetch_add(1));
  auto channel = std::make_shared<MessageChannel>(s->executor, kChannelCapacity);
  {
    // The registry is to hold the lasting reference to the Outbox, so that removing the entry can
    // end the channel. The block makes sure this coroutine keeps none while its reader runs; the
    // writer is given only the channel, since holding the Outbox would keep its own queue from
    // ever finishing.
    auto outbox = std::make_shared<Outbox>(id, channel);
    std::unique_lock lock(s->registry_mutex);
    if (s->channels.contains(id)) {
      lock.unlock();
      VLOG_INFO(kLogTarget, "channel {} is existed", ConnectionId{id}.debug());
    } else {
      s->channels.emplace(id, std::move(outbox));
    }
  }
  VLOG_DEBUG(kLogTarget, "new WebSocket join, addr:{}, conn_id:{}", (*ws)->peer(), id);
  // Both run on the connection's strand, so neither hops to it for a read or a write.
  runtime::spawn((*ws)->executor(), open_api_connection_writer(api, id, *ws, std::move(channel)), "open api writer",
                 std::string(kLogTarget));
  // Past the check above, having an Origin at all means having one of the page's, so has_value()
  // is enough to tell the reader that this connection may announce itself as the page.
  co_await open_api_connection_loop(api, id, *ws, origin.has_value());
}

Result<std::string> start_open_api_server(const StatePtr& s) {
  if (s->stop_flag.load()) return std::unexpected(open_api_port_error());
  // Held until the server is stored, so two simultaneous calls cannot both try to bind the port.
  std::lock_guard lock(s->mutex);
  // A running listener counts as success and keeps the port it has.
  if (s->server) return std::string("API Ok! OPEN API服务已经启动");
  VLOG_DEBUG(kLogTarget, "open api websocket server is conn.....");
  net::HttpServerOptions options;
  options.address = "127.0.0.1";  // scripts on this computer only
  options.port = s->settings.port;
  // The handshake's time limit: the request head must come within it.
  options.read_timeout = s->settings.handshake_timeout;
  options.write_timeout = s->settings.handshake_timeout;
  // The state owns the server and the server owns these callbacks; a strong pointer in them would
  // form a cycle that keeps both alive.
  std::weak_ptr<OpenApi::State> weak = s;
  options.before_request = [weak] { return admit(weak); };
  auto server = net::HttpServer::start(s->executor, std::move(options),
                                       [weak](net::HttpExchange& exchange) { return serve(weak, exchange); });
  if (!server) {
    VLOG_DEBUG(kLogTarget, "绑定端口 127.0.0.1:{} 失败， err:{}", s->settings.port, server.error());
    return std::unexpected(open_api_port_error());
  }
  s->server = std::move(*server);
  VLOG_DEBUG(kLogTarget, "===== OpenApi WebSocket is Opened :{} =====", s->server->port());
  return std::string("API Ok!");
}

// Queues `message` for one connection, waiting for room only where `may_wait` allows.
asio::awaitable<void> deliver(OpenApi::State& s, const std::string& target, const Message& message,
                              bool may_wait, std::string_view not_found) {
  // Holding the box keeps its channel from being finished during a waiting send, even if the
  // connection leaves the registry meanwhile.
  auto box = s.find(target);
  if (!box) {
    VLOG_DEBUG(kLogTarget, "{}{}", not_found, target);
    co_return;
  }
  if (may_wait) {
    if (!co_await box->channel().send(message)) VLOG_DEBUG(kLogTarget, "Failed to send message: {}", "channel closed");
    co_return;
  }
  if (box->channel().try_send(message)) co_return;
  // try_send fails for a full channel and for a closed one; only a full one counts as a dropped
  // message.
  if (!box->channel().is_open()) {
    VLOG_DEBUG(kLogTarget, "Failed to send message: {}", "channel closed");
    co_return;
  }
  box->dropped(s.settings_now().drop_warning_interval);
}

Settings program_settings() {
  Settings settings;
  if (const char* text = std::getenv(kPortVariable); text && *text) {
    std::string_view value(text);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    // The whole text must be a number that fits 16 bits: "70000" is out of range and "80x" leaves
    // a rest, so both are logged and the usual port stays. "0" is accepted and picks a free port.
    if (ec == std::errc{} && end == value.data() + value.size())
      settings.port = port;
    else
      VLOG_ERROR(kLogTarget, "{} is not a port number: {}", kPortVariable, value);
  }
  return settings;
}

}  // namespace

OpenApi::OpenApi(std::shared_ptr<State> state) : state_(std::move(state)) {}

OpenApi OpenApi::create(asio::any_io_executor executor, Settings settings) {
  return OpenApi(std::make_shared<State>(std::move(executor), std::move(settings)));
}

Result<void> OpenApi::open_api_ws_connect() {
  VLOG_DEBUG(kLogTarget, "open api is conn..");
  VLOG_DEBUG(kLogTarget, "=====> open open api flag!");
  // Must come before the start, which refuses while the flag is set. If the listener already runs,
  // clearing the flag is all it takes to admit connections again.
  state_->stop_flag.store(false);
  auto started = start_open_api_server(state_);
  if (!started) {
    VLOG_ERROR(kLogTarget, "open api websocket connect failed: {}", started.error());
    return std::unexpected(started.error());
  }
  VLOG_DEBUG(kLogTarget, "open api result ok");
  return {};
}

void OpenApi::open_api_ws_closed() {
  VLOG_DEBUG(kLogTarget, "=====> close open api..");
  // Only the flag changes: the listener stays bound and port() still reports it.
  state_->stop_flag.store(true);
  VLOG_DEBUG(kLogTarget, "=====> close open api set stop!");
}

asio::awaitable<void> OpenApi::stop_open_api_listener() {
  std::unique_ptr<net::HttpServer> server;
  {
    std::lock_guard lock(state_->mutex);
    // Taken out under the lock but awaited after it, because a mutex must not be held across a
    // suspension. From here port() is empty, and a second call returns at once without waiting for
    // the first to finish.
    server = std::move(state_->server);
  }
  if (!server) co_return;
  VLOG_DEBUG(kLogTarget, "Received shutdown signal, closing listener");
  server->stop_listening();
  co_await server->stopped();
}

asio::awaitable<void> OpenApi::open_api_send_message(ToResult message, std::string_view sender) {
  auto shared = std::make_shared<const ToResult>(std::move(message));
  const auto& m = *shared;
  const auto page = web_connection_id_text();
  // Example: the page's reader sends an answer to client "3". That channel is neither the sender's
  // nor the page's, so if it is full the answer is dropped and the page's reader is not held up.
  auto may_wait = [&](const std::string& target) { return target == sender || target == page; };
  if (m.is_from) co_await deliver(*state_, m.from, shared, may_wait(m.from), "Source channel information not found ");
  // Equal ids get one copy, and only through is_from: from "3", to "3" without is_from reaches
  // nobody.
  if (m.from != m.to) co_await deliver(*state_, m.to, shared, may_wait(m.to), "Web channel information not found ");
}

std::string OpenApi::web_connection_id_text() const {
  // Loaded once, so the test and the conversion see the same id.
  auto id = state_->web_connection_id.load();
  return id == State::kNoPage ? std::string() : std::to_string(id);
}

// A later announcement replaces the earlier one.
void OpenApi::set_web_connection(std::uint64_t id) { state_->web_connection_id.store(id); }

std::optional<std::uint16_t> OpenApi::port() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->server) return std::nullopt;
  return state_->server->port();
}

std::size_t OpenApi::connection_count() const {
  std::lock_guard lock(state_->registry_mutex);
  return state_->channels.size();
}

bool OpenApi::is_page_origin(std::string_view origin) const {
  std::lock_guard lock(state_->mutex);
  const auto& origins = state_->settings.page_origins;
  // Compares the whole text exactly, so another port or a trailing slash makes a different origin.
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

void OpenApi::set_page_origins(std::vector<std::string> origins) {
  std::lock_guard lock(state_->mutex);
  // Affects later handshakes only; an open connection keeps what was decided at its own.
  state_->settings.page_origins = std::move(origins);
}

Settings OpenApi::settings() const { return state_->settings_now(); }

asio::any_io_executor OpenApi::executor() const { return state_->executor; }

// The environment is read on the first call only. Initialisation of a local static is thread-safe,
// so simultaneous first calls share one instance.
OpenApi& program_open_api() {
  // Never destroyed: connections may still hold the state while the process exits.
  static auto* api = new OpenApi(OpenApi::create(runtime::program().executor(), program_settings()));
  return *api;
}

}  // namespace vantrel_iphone_lib::open_api::connection
