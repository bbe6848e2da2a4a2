#pragma once
// The action store: per phone serial, the state byte with which the page pauses, resumes and
// stops a running replay of an action list.
//
//   co_await store::action::set_state(serial, store::action::kPause);   // action_act
//   auto s = co_await store::action::get_state(serial);   // nullopt: no entry (replay: play)
//   co_await store::action::remove(serial);               // the replay ends

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "store/actor.hpp"

namespace vantrel_iphone_lib::store::action {

inline constexpr std::uint8_t kPlay = 0;
inline constexpr std::uint8_t kPause = 1;
inline constexpr std::uint8_t kStop = 2;

// The requests (ActionStoreCommand).
struct Set {
  std::string serial;
  std::uint8_t state = kPlay;
  OneShotSender<Done> reply;
  Set() = default;
  Set(std::string s, std::uint8_t st, OneShotSender<Done> a)
      : serial(std::move(s)), state(st), reply(std::move(a)) {}
};
// Answered with the stored byte; a serial without an entry gets no answer (a lost answer).
struct Get {
  std::string serial;
  OneShotSender<std::uint8_t> reply;
  Get(std::string s, OneShotSender<std::uint8_t> a) : serial(std::move(s)), reply(std::move(a)) {}
};
struct Remove {
  std::string serial;
  OneShotSender<Done> reply;
  Remove(std::string s, OneShotSender<Done> a) : serial(std::move(s)), reply(std::move(a)) {}
};

using ActionStoreCommand = std::variant<Set, Get, Remove>;

struct State {
  using Message = ActionStoreCommand;
  std::unordered_map<std::string, std::uint8_t> actions;
  void handle(Message&& message);
};

using ActionStore = Store<State>;
ActionStore& action_store();

asio::awaitable<std::shared_ptr<ActionStore::Sender>> sender(ActionStore& store = action_store());
// Sends one request, waiting while the channel is full; false when the store is gone.
asio::awaitable<bool> send(ActionStoreCommand message, ActionStore& store = action_store());

// Stores the byte; failures to reach the store are ignored.
asio::awaitable<void> set_state(std::string serial, std::uint8_t state,
                                ActionStore& store = action_store());
// The stored byte, or nullopt when the serial has no entry or the store cannot be reached.
asio::awaitable<std::optional<std::uint8_t>> get_state(std::string serial,
                                                       ActionStore& store = action_store());
asio::awaitable<bool> remove(std::string serial, ActionStore& store = action_store());

}  // namespace vantrel_iphone_lib::store::action
