#pragma once
// The event channel to the page: background work queues a text "name@@payload" and the event
// store emits the page event `name`. The payload reaches the page as a JSON string, except for
// `client_message`, whose payload is read as a ClientMessage and emitted as its JSON object.
// Until the main window's setup hands over the application handle, events are dropped.
//
//   co_await store::emits::init(app_handle);                         // the window's setup
//   co_await store::emits::send(store::emits::action_stop_text(serial));
//   co_await store::emits::send("network_status@@" + text);

#include <string>
#include <string_view>
#include <variant>

#include "model/client_message.hpp"
#include "shell/app_handle.hpp"
#include "store/actor.hpp"

namespace vantrel_iphone_lib::store::emits {

inline constexpr std::string_view kSeparator = "@@";

// The requests (EmitsStoreCommand).
struct Emit {
  std::string text;
  Emit() = default;
  explicit Emit(std::string t) : text(std::move(t)) {}
};
struct SetHandle {
  shell::AppHandle handle;
  OneShotSender<Done> reply;
  SetHandle(shell::AppHandle h, OneShotSender<Done> a) : handle(std::move(h)), reply(std::move(a)) {}
};

using EmitsStoreCommand = std::variant<Emit, SetHandle>;

struct State {
  using Message = EmitsStoreCommand;
  shell::AppHandle app_handle;  // absent until SetHandle
  void emit(const Emit& emit);
  void handle(Message&& message);
};

using EmitsStore = Store<State>;
EmitsStore& emits_store();

asio::awaitable<std::shared_ptr<EmitsStore::Sender>> sender(EmitsStore& store = emits_store());
// Queues an event text; returns once it is queued (waiting while the channel is full). A text
// that cannot be delivered is dropped without a log.
asio::awaitable<void> send(std::string text, EmitsStore& store = emits_store());
// Hands the application handle to the store and waits for it to be taken; failures are ignored.
asio::awaitable<void> init(shell::AppHandle handle, EmitsStore& store = emits_store());

// Event texts of the events this program's own tasks send. Serials are written with the JSON
// writer, so that a quote or backslash in one still gives valid JSON.
std::string event_text(std::string_view name, std::string_view payload);
std::string remove_device_serial_text(std::string_view serial);  // {"ip":"S","serial":"S"}
std::string action_stop_text(std::string_view serial);           // {"serial": "S"}
std::string client_message_text(const model::ClientMessage& message);

}  // namespace vantrel_iphone_lib::store::emits
