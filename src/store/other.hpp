#pragma once
// The settings ("other") store: values that start-up decides and later tasks read, above all the
// port of the client center's local WebSocket server.
//
//   co_await store::other::set_ws_port(port);                 // start-up
//   std::uint16_t port = co_await store::other::get_ws_port(); // 37872 when unreachable

#include <cstdint>
#include <optional>
#include <variant>

#include "config/records.hpp"
#include "store/actor.hpp"

namespace vantrel_iphone_lib::store::other {

// The port the store starts with, and the answer when it cannot be reached.
inline constexpr std::uint16_t kDefaultWsPort = 37872;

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

using OtherStoreCommand = std::variant<SetConfig, SetWsPort, GetWsPort>;

struct State {
  using Message = OtherStoreCommand;
  std::optional<config::Config> config;  // kept, never read back
  std::uint16_t ws_port = kDefaultWsPort;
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

}  // namespace vantrel_iphone_lib::store::other
