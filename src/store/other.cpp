/*
 * Holds start-up values for later tasks behind a message store. The helper functions wrap a value
 * and a one-shot reply into a request, State::handle applies it to its fields and answers, and the
 * helper turns a lost answer into false, the default port or an empty listener. The listening
 * socket travels by move throughout, so a single object owns the descriptor at a time.
 */
#include "store/other.hpp"

#include <unistd.h>

namespace vantrel_iphone_lib::store::other {

WsListener& WsListener::operator=(WsListener&& other) noexcept {
  // Without this test a self-move would close the very descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaving -1 in the source keeps its destructor from closing the descriptor now owned here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

WsListener::~WsListener() {
  if (fd_ >= 0) ::close(fd_);
}

void State::handle(Message&& message) {
  std::visit(overloaded{
                 [&](SetConfig& m) {
                   config = m.config;
                   m.reply.send({});
                 },
                 [&](SetWsPort& m) {
                   ws_port = m.port;
                   m.reply.send({});
                 },
                 [&](GetWsPort& m) { m.reply.send(ws_port); },
                 [&](SetWsListener& m) {
                   // The move assignment closes the descriptor held until now, if there is one.
                   ws_listener = std::move(m.listener);
                   m.reply.send({});
                 },
                 [&](TakeWsListener& m) { m.reply.send(std::move(ws_listener)); },
             },
             message);
}

OtherStore& other_store() {
  // Never destroyed: its receiver lives on a runtime that may outlive any static.
  static auto* store = new OtherStore("vantrel_iphone_lib::store::other");
  return *store;
}

asio::awaitable<std::shared_ptr<OtherStore::Sender>> sender(OtherStore& store) {
  return store.sender();
}

asio::awaitable<bool> send(OtherStoreCommand message, OtherStore& store) {
  co_return co_await store.send(std::move(message));
}

asio::awaitable<std::uint16_t> get_ws_port(OtherStore& store) {
  auto port = co_await store.ask<std::uint16_t>([](auto reply) { return GetWsPort(std::move(reply)); });
  // The fallback applies when no answer came; a stored port is returned as it is, even 0.
  co_return port.value_or(kDefaultWsPort);
}

asio::awaitable<bool> set_ws_port(std::uint16_t port, OtherStore& store) {
  auto done = co_await store.ask<Done>([&](auto reply) { return SetWsPort(port, std::move(reply)); });
  co_return done.has_value();
}

asio::awaitable<bool> set_config(config::Config config, OtherStore& store) {
  auto done = co_await store.ask<Done>([&](auto reply) { return SetConfig(config, std::move(reply)); });
  co_return done.has_value();
}

asio::awaitable<bool> set_ws_listener(WsListener listener, OtherStore& store) {
  // From here the request owns the socket, so a request destroyed undelivered closes it.
  auto done = co_await store.ask<Done>(
      [&](auto reply) { return SetWsListener(std::move(listener), std::move(reply)); });
  co_return done.has_value();
}

asio::awaitable<WsListener> take_ws_listener(OtherStore& store) {
  auto listener =
      co_await store.ask<WsListener>([](auto reply) { return TakeWsListener(std::move(reply)); });
  // The empty listener holds -1 and tests false, so callers need a single check for every reason.
  co_return listener ? std::move(*listener) : WsListener();
}

}  // namespace vantrel_iphone_lib::store::other
