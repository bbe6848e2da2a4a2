#pragma once
// The settings ("other") store: values that start-up decides and later tasks read, above all the
// port of the client center's local WebSocket server.
//
//   co_await store::other::set_ws_port(port);                 // start-up
//   std::uint16_t port = co_await store::other::get_ws_port(); // 37872 when unreachable
//
// Start-up also leaves the listening socket of that port here, still open, so that no other
// process can take the port before the client center serves it:
//
//   store::other::WsListener listener = co_await store::other::take_ws_listener();
//   if (listener) acceptor.assign(asio::ip::tcp::v4(), listener.release());

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "config/records.hpp"
#include "store/actor.hpp"

namespace vantrel_iphone_lib::store::other {

// The port the store starts with, and the answer when it cannot be reached.
inline constexpr std::uint16_t kDefaultWsPort = 37872;

// A listening TCP socket (a native descriptor) and its ownership: closed with the object unless
// released.
class WsListener {
 public:
  WsListener() = default;
  explicit WsListener(int fd) : fd_(fd) {}
  WsListener(WsListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  WsListener& operator=(WsListener&& other) noexcept;
  WsListener(const WsListener&) = delete;
  WsListener& operator=(const WsListener&) = delete;
  ~WsListener();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over; the object no longer closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// The requests (OtherStoreCommand).
struct SetConfig {
  config::Config config;
  OneShotSender<Done> reply;
  SetConfig() = default;
  SetConfig(config::Config c, OneShotSender<Done> a) : config(c), reply(std::move(a)) {}
};
struct SetWsPort {
  std::uint16_t port = 0;
  OneShotSender<Done> reply;
  SetWsPort(std::uint16_t p, OneShotSender<Done> a) : port(p), reply(std::move(a)) {}
};
struct GetWsPort {
  OneShotSender<std::uint16_t> reply;
  explicit GetWsPort(OneShotSender<std::uint16_t> a) : reply(std::move(a)) {}
};

// Keeps the listener of the WebSocket port (a listener kept before is closed).
struct SetWsListener {
  WsListener listener;
  OneShotSender<Done> reply;
  SetWsListener(WsListener l, OneShotSender<Done> a) : listener(std::move(l)), reply(std::move(a)) {}
};
// Hands the kept listener over, once; an empty one when none is kept.
struct TakeWsListener {
  OneShotSender<WsListener> reply;
  explicit TakeWsListener(OneShotSender<WsListener> a) : reply(std::move(a)) {}
};

using OtherStoreCommand = std::variant<SetConfig, SetWsPort, GetWsPort, SetWsListener, TakeWsListener>;

struct State {
  using Message = OtherStoreCommand;
  std::optional<config::Config> config;  // kept, never read back
  std::uint16_t ws_port = kDefaultWsPort;
  WsListener ws_listener;
  void handle(Message&& message);
};

using OtherStore = Store<State>;
OtherStore& other_store();

asio::awaitable<std::shared_ptr<OtherStore::Sender>> sender(OtherStore& store = other_store());
asio::awaitable<bool> send(OtherStoreCommand message, OtherStore& store = other_store());

asio::awaitable<std::uint16_t> get_ws_port(OtherStore& store = other_store());
// True once stored; start-up ignores a false.
asio::awaitable<bool> set_ws_port(std::uint16_t port, OtherStore& store = other_store());
asio::awaitable<bool> set_config(config::Config config, OtherStore& store = other_store());
// True once kept; the listener is closed when it cannot be delivered.
asio::awaitable<bool> set_ws_listener(WsListener listener, OtherStore& store = other_store());
// The kept listener, or an empty one (none kept, taken already, or the store unreachable).
asio::awaitable<WsListener> take_ws_listener(OtherStore& store = other_store());

}  // namespace vantrel_iphone_lib::store::other
