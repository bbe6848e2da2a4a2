/*
 * Keeps one state byte per serial in a map that only the store's receiver task touches. Each
 * helper below turns its arguments into a request, queues it and, except for the plain send, waits
 * for the reply that State::handle gives.
 */
#include "store/action.hpp"

namespace vantrel_iphone_lib::store::action {

void State::handle(Message&& message) {
  std::visit(overloaded{
                 [&](Set& m) {
                   actions.insert_or_assign(std::move(m.serial), m.state);
                   m.reply.send({});
                 },
                 [&](Get& m) {
                   auto it = actions.find(m.serial);
                   // Dropping closes the reply channel, so the asker wakes with nullopt instead of
                   // waiting on. A stored 0 is still sent as a value, which keeps it distinct from
                   // no entry.
                   if (it == actions.end())
                     m.reply.drop();
                   else
                     m.reply.send(it->second);
                 },
                 [&](Remove& m) {
                   // Erasing an unknown serial does nothing and is still answered, so remove()
                   // returns true in that case too.
                   actions.erase(m.serial);
                   m.reply.send({});
                 },
             },
             message);
}

ActionStore& action_store() {
  // Never destroyed: its receiver lives on a runtime that may outlive any static.
  static auto* store = new ActionStore("vantrel_iphone_lib::store::action");
  return *store;
}

asio::awaitable<std::shared_ptr<ActionStore::Sender>> sender(ActionStore& store) {
  return store.sender();
}

asio::awaitable<bool> send(ActionStoreCommand message, ActionStore& store) {
  co_return co_await store.send(std::move(message));
}

asio::awaitable<void> set_state(std::string serial, std::uint8_t state, ActionStore& store) {
  co_await store.ask<Done>([&](auto reply) { return Set(std::move(serial), state, std::move(reply)); });
}

asio::awaitable<std::optional<std::uint8_t>> get_state(std::string serial, ActionStore& store) {
  co_return co_await store.ask<std::uint8_t>(
      [&](auto reply) { return Get(std::move(serial), std::move(reply)); });
}

asio::awaitable<bool> remove(std::string serial, ActionStore& store) {
  auto done = co_await store.ask<Done>(
      [&](auto reply) { return Remove(std::move(serial), std::move(reply)); });
  co_return done.has_value();
}

}  // namespace vantrel_iphone_lib::store::action
