#include "apple/client_center/client_center.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "apple/client/input_handoff.hpp"
#include "apple/client/offline.hpp"
#include "apple/client_center/reconcile.hpp"
#include "apple/client_center/start_iphone.hpp"
#include "apple/client_center/watchdog.hpp"
#include "apple/settings_cell.hpp"
#include "model/key_event.hpp"
#include "net/http_server.hpp"
#include "store/async_mutex.hpp"
#include "store/client.hpp"
#include "store/device_record.hpp"
#include "store/other.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace vantrel_iphone_lib::apple::client_center {

namespace asio = boost::asio;

CenterSettings center_settings() { return settings_cell_of<CenterSettings>().get(); }
void set_center_settings(CenterSettings s) { settings_cell_of<CenterSettings>().set(std::move(s)); }

using TaskSlot = store::AsyncMutex<std::optional<runtime::TaskHandle>>;

struct ClientCenter::State {
  State(asio::any_io_executor ex, StartOptions opts)
      : executor(std::move(ex)),
        options(std::move(opts)),
        frames(make_frame_channel(executor)),
        connection_turn(executor),
        reader_slot(executor),
        writer_slot(executor) {}

  asio::any_io_executor executor;
  StartOptions options;
  FrameChannel frames;
  // Held by the page connection being served: a second one waits for its handshake here.
  store::AsyncMutex<bool> connection_turn;
  TaskSlot reader_slot;
  TaskSlot writer_slot;

  mutable std::mutex mutex;  // guards what follows
  std::unique_ptr<net::HttpServer> server;
  std::vector<runtime::TaskHandle> tasks;
  std::unordered_map<std::string, runtime::TaskHandle> starts;
  bool stopped = false;

  // The server's handler holds the state, not the center: the center may be dropped by whoever
  // started it while its tasks serve on.
  bool origin_allowed(const std::optional<std::string>& origin) const {
    if (!origin) return true;
    const auto& allowed = options.allowed_origins;
    return std::find(allowed.begin(), allowed.end(), *origin) != allowed.end();
  }
};

namespace {

using StatePtr = std::shared_ptr<ClientCenter::State>;

void keep_task(ClientCenter::State& s, runtime::TaskHandle handle) {
  std::lock_guard lock(s.mutex);
  if (s.stopped)
    handle.cancel();
  else
    s.tasks.push_back(std::move(handle));
}

asio::awaitable<void> put_in_slot(TaskSlot& slot, runtime::TaskHandle handle) {
  auto guard = co_await slot.lock();
  *guard = std::move(handle);
}

asio::awaitable<void> cancel_slot(TaskSlot& slot) {
  auto guard = co_await slot.lock();
  if (auto handle = std::exchange(*guard, std::nullopt)) handle->cancel();
}

// The phones the reader has handed events to. A phone stays the stored one until it is taken
// offline (a start never replaces a stored phone), so a record found once serves until then,
// without a trip to the device store for every key event.
class KnownPhones {
 public:
  // The phone when it was found before and is still the stored one; none otherwise. Not a
  // coroutine: it serves almost every event, one after the other on the reader.
  store::client::SharedRecord known(const std::string& serial) {
    if (auto it = phones_.find(serial); it != phones_.end()) {
      if (auto record = it->second.lock(); record && !record->offline_started.load()) return record;
      phones_.erase(it);
    }
    return nullptr;
  }
  asio::awaitable<store::client::SharedRecord> find(const std::string& serial) {
    if (auto record = known(serial)) co_return record;
    auto record = co_await store::client::query(serial);
    if (record) phones_[serial] = record;
    co_return record;
  }

 private:
  std::unordered_map<std::string, std::weak_ptr<store::DeviceRecord>> phones_;
};

// Reads the page's key events and hands each to its phone's input task, never waiting for one.
asio::awaitable<void> ws_reader(std::shared_ptr<net::WebSocket> ws, store::OneShotSender<store::Done> end) {
  KnownPhones phones;
  for (;;) {
    auto message = co_await ws->read();
    if (!message) {
      VLOG_ERROR(kLogTarget, "websocket收取消息错误:{}", message.error());
      break;
    }
    if (!*message) break;
    if (!(*message)->text) continue;  // only text frames carry key events
    auto event = model::parse_key_event((*message)->data);
    if (!event) continue;
    auto shared = model::KeyEvent::into_shared(std::move(*event));
    auto record = phones.known(shared->serial);
    if (!record) record = co_await phones.find(shared->serial);
    if (record) client::offer_input(*record, std::move(shared));
  }
  end.send({});
}

// Sends the frame messages to the page while the connection lasts; holds the receiving side of
// the frame channel for its whole life.
asio::awaitable<void> ws_writer(std::shared_ptr<net::WebSocket> ws,
                                std::shared_ptr<store::AsyncMutex<FrameReceiver>> receiver) {
  auto frames = co_await receiver->lock();
  for (;;) {
    auto payload = co_await receive_frame(*frames);
    if (!payload) co_return;
    if (payload->serial.empty()) continue;
    bool stored = co_await store::client::wait_reply(payload->serial);
    if (!frame_passes(*payload, stored)) continue;
    auto sent = co_await ws->write_text(frame_text(*payload));
    if (!sent) {
      VLOG_ERROR(kLogTarget, "websocket通道出错关闭: {}", sent.error());
      co_return;
    }
  }
}

// One page connection, from the handshake to the closing of every phone.
asio::awaitable<void> serve_page(std::weak_ptr<ClientCenter::State> weak, net::HttpExchange& exchange) {
  auto state = weak.lock();
  const auto& request = exchange.request();
  if (!state || !request.websocket_upgrade) {
    exchange.drop();
    co_return;
  }
  auto origin = request.header("Origin");
  if (!state->origin_allowed(origin)) {
    VLOG_WARN(kLogTarget, "websocket refused for origin {}", *origin);
    co_await exchange.respond(net::HttpServerResponse::text(403, "forbidden origin"));
    co_return;
  }
  auto turn = co_await state->connection_turn.lock();
  VLOG_DEBUG(kLogTarget, "==================websocket income");
  auto ws = co_await exchange.accept_websocket();
  if (!ws) co_return;

  auto [end_sender, end] = store::one_shot<store::Done>(state->executor);
  // The reader runs on the connection's own strand: each read then costs no hop to it and back.
  co_await put_in_slot(state->reader_slot,
                       runtime::spawn((*ws)->executor(), ws_reader(*ws, std::move(end_sender)), "websocket reader",
                                      kLogTarget));
  co_await put_in_slot(state->writer_slot, runtime::spawn(state->executor, ws_writer(*ws, state->frames.receiver),
                                                          "websocket writer", kLogTarget));
  (void)co_await end.receive();

  VLOG_DEBUG(kLogTarget, "websocket已退出");
  (*ws)->abort();
  co_await cancel_slot(state->reader_slot);
  co_await cancel_slot(state->writer_slot);
  // Every phone goes offline and is started again, so that the next page gets fresh announcements.
  for (auto& serial : co_await store::client::lookup()) co_await mark_device_closed(std::move(serial));
}

// The page's connection is served on a thread of its own. Its reader hands a wall of key events
// to as many input tasks, whose agent requests fill the program's queue at once; on the program's
// pool each further read would wait behind that work, so the last phone of the wall would get its
// key long after the first.
//
// The context is made once and never destroyed: a server or connection that the program's runtime
// still holds when the process ends is destroyed late in the exit, and its socket must still find
// its reactor then. Only the thread ends, with the process's exit handlers.
runtime::ThreadPoolContext& page_context() {
  static auto* context = [] {
    auto* made = new runtime::ThreadPoolContext;
    made->start(1);
    std::atexit([] { page_context().stop(); });
    return made;
  }();
  return *context;
}

Result<std::unique_ptr<net::HttpServer>> listen(const StatePtr& state, std::optional<int> socket,
                                                std::uint16_t port) {
  net::HttpServerOptions options;
  options.address = "127.0.0.1";
  options.port = port;
  options.listening_socket = socket;
  // One page is served at a time and its messages are key events: a few places and small
  // messages are plenty, and keep what a flood of connections can take small.
  options.max_connections = 32;
  options.max_queued = 256;
  options.websocket_message_limit = 4 * 1024 * 1024;
  std::weak_ptr<ClientCenter::State> weak = state;
  return net::HttpServer::start(page_context().executor(), std::move(options), [weak](net::HttpExchange& exchange) {
    return serve_page(weak, exchange);
  });
}

bool install_server(ClientCenter::State& s, std::unique_ptr<net::HttpServer> server) {
  std::lock_guard lock(s.mutex);
  if (s.stopped) return false;
  s.server = std::move(server);
  return true;
}

// Serves the listener that start-up left in the settings store, or else binds the store's port;
// a failure is logged and tried again, so that the page finds the server once whatever held the
// port lets it go.
asio::awaitable<void> bind_server(StatePtr state) {
  if (auto kept = co_await store::other::take_ws_listener()) {
    auto server = listen(state, kept.release(), 0);
    if (server) {
      if (!install_server(*state, std::move(*server))) (*server)->stop();
      co_return;
    }
    VLOG_ERROR(kLogTarget, "client_center websocket绑定端口失败:{}", server.error());
  }
  auto port = co_await store::other::get_ws_port();
  bool reported = false;
  for (;;) {
    auto server = listen(state, std::nullopt, port);
    if (server) {
      if (reported) VLOG_INFO(kLogTarget, "client_center websocket listening on 127.0.0.1:{}", port);
      if (!install_server(*state, std::move(*server))) (*server)->stop();
      co_return;
    }
    if (!reported) VLOG_ERROR(kLogTarget, "client_center websocket绑定端口失败:{}", server.error());
    reported = true;
    co_await real_sleep(center_settings().bind_retry);
  }
}

// Runs one phone start and forgets it when it ends, however it ends.
asio::awaitable<void> run_start(std::weak_ptr<ClientCenter::State> weak, std::string serial, FrameSender frames) {
  struct Forget {
    std::weak_ptr<ClientCenter::State> weak;
    std::string serial;
    ~Forget() {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mutex);
        s->starts.erase(serial);
      }
    }
  } forget{weak, serial};
  try {
    auto done = co_await start_iphone(serial, std::move(frames));
    if (!done) VLOG_ERROR(kLogTarget, "{} start_iphone 执行报错: {}", serial, done.error());
  } catch (const std::exception& e) {
    VLOG_ERROR(kLogTarget, "{} start_iphone join 报错: {}", serial, e.what());
  }
}

}  // namespace

ClientCenter::ClientCenter(std::shared_ptr<State> state) : state_(std::move(state)) {}
ClientCenter::~ClientCenter() = default;

FrameSender ClientCenter::frame_sender() const { return state_->frames.sender; }

std::optional<std::uint16_t> ClientCenter::port() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->server) return std::nullopt;
  return state_->server->port();
}

bool ClientCenter::origin_allowed(const std::optional<std::string>& origin) const {
  return state_->origin_allowed(origin);
}

bool ClientCenter::start_phone(const std::string& serial) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopped || state_->starts.contains(serial)) return false;
  // Spawned under the lock, so that the start's own removal cannot come before its entry.
  state_->starts.emplace(serial, runtime::spawn(state_->executor, run_start(state_, serial, state_->frames.sender),
                                                "start_iphone", kLogTarget));
  return true;
}

std::vector<std::string> ClientCenter::starts_in_flight() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& [serial, handle] : state_->starts) out.push_back(serial);
  return out;
}

void ClientCenter::stop() {
  std::unique_ptr<net::HttpServer> server;
  std::vector<runtime::TaskHandle> tasks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    server = std::move(state_->server);
    tasks = std::move(state_->tasks);
    for (auto& [serial, handle] : state_->starts) tasks.push_back(handle);
  }
  for (auto& t : tasks) t.cancel();
  if (server) server->stop();
  if (auto r = state_->reader_slot.try_lock(); r && **r) (**r)->cancel();
  if (auto w = state_->writer_slot.try_lock(); w && **w) (**w)->cancel();
}

VideoFrame VideoFrame::from(const Payload& payload) {
  VideoFrame frame;
  frame.width = payload.width;
  frame.height = payload.height;
  frame.serial = payload.serial;
  frame.serial_num = payload.serial;
  frame.model = payload.model;
  frame.loading = payload.loading;
  return frame;
}

std::string VideoFrame::json() const {
  nlohmann::ordered_json out;
  out["width"] = width;
  out["height"] = height;
  out["serial"] = serial;
  out["serial_num"] = serial_num;
  out["model"] = model;
  out["loading"] = loading;
  // A name that is not UTF-8 must not cost the phone its announcement.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string frame_text(const Payload& payload) { return VideoFrame::from(payload).json() + "&&" + payload.data; }

bool frame_passes(const Payload& payload, bool stored) {
  if (payload.serial.empty()) return false;
  if (stored) return true;
  return (payload.width == 0 || payload.height == 0) && payload.loading == 0;
}

asio::awaitable<void> heartbeat_loop(FrameSender frame_sender) {
  for (;;) {
    (void)co_await send_frame(frame_sender, Payload::heartbeat());
    co_await real_sleep(center_settings().heartbeat_period);
  }
}

std::shared_ptr<ClientCenter> start(StartOptions options) { return start(std::move(options), runtime::program().executor()); }

std::shared_ptr<ClientCenter> start(StartOptions options, asio::any_io_executor executor) {
  if (options.receive_event)
    runtime::spawn(executor, options.receive_event(), "receive_event", "vantrel_iphone_lib");
  auto state = std::make_shared<ClientCenter::State>(executor, std::move(options));
  auto center = std::make_shared<ClientCenter>(state);

  if (auto socket = state->options.listening_socket) {
    auto server = listen(state, socket, 0);
    if (server)
      install_server(*state, std::move(*server));
    else
      VLOG_ERROR(kLogTarget, "client_center websocket绑定端口失败:{}", server.error());
  }
  if (!state->options.listening_socket || !center->port())
    keep_task(*state, runtime::spawn(executor, bind_server(state), "websocket bind", kLogTarget));
  if (state->options.heartbeat)
    keep_task(*state, runtime::spawn(executor, heartbeat_loop(state->frames.sender), "heartbeat", kLogTarget));
  if (state->options.watchdog)
    keep_task(*state, runtime::spawn(executor, tethra_watchdog(), "tethra watchdog", kLogTarget));
  if (state->options.reconcile)
    keep_task(*state, runtime::spawn(executor, reconcile_devices(center), "reconcile devices", kLogTarget));
  return center;
}

}  // namespace vantrel_iphone_lib::apple::client_center
