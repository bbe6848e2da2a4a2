#include "store/emits.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "model/json_read.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::store::emits {

namespace {

constexpr std::string_view kLog = "vantrel_iphone_lib::store::emits";

// Name and payload, split at the first separator: the payload is the sender's own text and may
// itself hold "@@" (a JSON string, a notice body), so it is never split further.
std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view text) {
  auto at = text.find(kSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + kSeparator.size())};
}

std::string quoted(std::string_view text) { return model::json_read::dump(nlohmann::json(text)); }

}  // namespace

void State::emit(const Emit& emit) {
  auto pieces = split(emit.text);
  if (!pieces) {
    VLOG_ERROR(kLog, "Invalid input");
    return;
  }
  auto [name, payload] = *pieces;
  if (name == "client_message") {
    auto message = model::parse_client_message(payload);
    if (!message || !app_handle) return;
    (void)app_handle->emit(name, model::ClientMessage::serialize(*message));
    return;
  }
  if (!app_handle) return;
  // The shell refuses names it does not accept; that failure, like any other, is ignored.
  (void)app_handle->emit(name, quoted(payload));
}

void State::handle(Message&& message) {
  std::visit(overloaded{
                 [&](Emit& m) { emit(m); },
                 [&](SetHandle& m) {
                   app_handle = std::move(m.handle);
                   m.reply.send({});
                 },
             },
             message);
}

EmitsStore& emits_store() {
  // Never destroyed: its receiver lives on a runtime that may outlive any static.
  static auto* store = new EmitsStore(std::string{kLog});
  return *store;
}

asio::awaitable<std::shared_ptr<EmitsStore::Sender>> sender(EmitsStore& store) {
  return store.sender();
}

asio::awaitable<void> send(std::string text, EmitsStore& store) {
  EmitsStoreCommand message{Emit(std::move(text))};
  co_await store.send(std::move(message));
}

asio::awaitable<void> init(shell::AppHandle handle, EmitsStore& store) {
  co_await store.ask<Done>([&](auto reply) { return SetHandle(std::move(handle), std::move(reply)); });
}

std::string event_text(std::string_view name, std::string_view payload) {
  std::string text;
  text.reserve(name.size() + kSeparator.size() + payload.size());
  text.append(name).append(kSeparator).append(payload);
  return text;
}

std::string remove_device_serial_text(std::string_view serial) {
  nlohmann::ordered_json payload;
  payload["ip"] = serial;
  payload["serial"] = serial;
  return event_text("remove_device_serial", model::json_read::dump(payload));
}

std::string action_stop_text(std::string_view serial) {
  return event_text("action_stop", "{\"serial\": " + quoted(serial) + "}");
}

std::string client_message_text(const model::ClientMessage& message) {
  return event_text("client_message", model::ClientMessage::serialize(message));
}

}  // namespace vantrel_iphone_lib::store::emits
