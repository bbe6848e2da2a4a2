/*
 * Maps serials to shared device records and keeps a separate set of helper serials, both changed
 * only by the store's receiver task. The free functions wrap each operation in a request and
 * suspend until State::handle answers. Requests run one at a time in queue order, so each sees the
 * full effect of those before it.
 */
#include "store/client.hpp"

namespace vantrel_iphone_lib::store::client {

void State::handle(Message&& message) {
  std::visit(overloaded{
                 [&](Add& m) {
                   // The map changes before the reply goes out, so a query made after add()
                   // returns true sees this record or a later change. A replaced record lives on
                   // while others still share it.
                   devices.insert_or_assign(std::move(m.serial), std::move(m.record));
                   m.reply.send({});
                 },
                 [&](Query& m) {
                   auto it = devices.find(m.serial);
                   // An unknown serial is answered with a null record rather than a dropped reply.
                   m.reply.send(it == devices.end() ? nullptr : it->second);
                 },
                 [&](Remove& m) {
                   devices.erase(m.serial);
                   m.reply.send({});
                 },
                 [&](RemoveRecord& m) {
                   auto it = devices.find(m.serial);
                   // Compares pointers, not contents. If the map now holds record B, a late
                   // request carrying A leaves B in place and answers false.
                   bool same = it != devices.end() && it->second == m.record;
                   if (same) devices.erase(it);
                   m.reply.send(same);
                 },
                 [&](Contains& m) { m.reply.send(devices.contains(m.serial)); },
                 [&](ListSerials& m) {
                   std::vector<std::string> keys;
                   // The keys are copied, so the asker gets a snapshot in no particular order that
                   // later requests may outdate.
                   keys.reserve(devices.size());
                   for (const auto& [serial, record] : devices) keys.push_back(serial);
                   m.reply.send(std::move(keys));
                 },
                 [&](SetHelperList& m) {
                   // Replaces the whole set instead of merging. Duplicates collapse: a, b, a
                   // leaves two entries.
                   helper_device_list = std::unordered_set<std::string>(
                       std::make_move_iterator(m.serials.begin()),
                       std::make_move_iterator(m.serials.end()));
                   m.reply.send({});
                 },
                 [&](GetHelperList& m) {
                   m.reply.send(std::vector<std::string>(helper_device_list.begin(),
                                                         helper_device_list.end()));
                 },
             },
             message);
}

DeviceStore& device_store() {
  // Never destroyed: its receiver lives on a runtime that may outlive any static.
  static auto* store = new DeviceStore("vantrel_iphone_lib::store::client");
  return *store;
}

asio::awaitable<std::shared_ptr<DeviceStore::Sender>> sender(DeviceStore& store) {
  return store.sender();
}

asio::awaitable<bool> send(ClientStoreCommand message, DeviceStore& store) {
  co_return co_await store.send(std::move(message));
}

asio::awaitable<SharedRecord> query(std::string serial, DeviceStore& store) {
  auto record = co_await store.ask<SharedRecord>(
      [&](auto reply) { return Query(std::move(serial), std::move(reply)); });
  // Folds a lost answer into the same nullptr that an unknown serial gives, so callers cannot tell
  // them apart.
  co_return record.value_or(nullptr);
}

// Asks once whether the serial has an entry now; it does not wait for one to appear.
asio::awaitable<bool> wait_reply(std::string serial, DeviceStore& store) {
  auto found = co_await store.ask<bool>(
      [&](auto reply) { return Contains(std::move(serial), std::move(reply)); });
  co_return found.value_or(false);
}

asio::awaitable<std::vector<std::string>> lookup(DeviceStore& store) {
  auto serials = co_await store.ask<std::vector<std::string>>(
      [](auto reply) { return ListSerials(std::move(reply)); });
  co_return serials.value_or(std::vector<std::string>{});
}

asio::awaitable<bool> add(std::string serial, SharedRecord record, DeviceStore& store) {
  auto done = co_await store.ask<Done>([&](auto reply) {
    return Add(std::move(serial), std::move(record), std::move(reply));
  });
  co_return done.has_value();
}

asio::awaitable<bool> remove(std::string serial, DeviceStore& store) {
  auto done = co_await store.ask<Done>(
      [&](auto reply) { return Remove(std::move(serial), std::move(reply)); });
  co_return done.has_value();
}

asio::awaitable<bool> remove_record(std::string serial, SharedRecord record, DeviceStore& store) {
  auto removed = co_await store.ask<bool>([&](auto reply) {
    return RemoveRecord(std::move(serial), std::move(record), std::move(reply));
  });
  co_return removed.value_or(false);
}

asio::awaitable<bool> set_helper_list(std::vector<std::string> serials, DeviceStore& store) {
  auto done = co_await store.ask<Done>(
      [&](auto reply) { return SetHelperList(std::move(serials), std::move(reply)); });
  co_return done.has_value();
}

asio::awaitable<std::optional<std::vector<std::string>>> get_helper_list(DeviceStore& store) {
  // The optional is passed on as it is, so an empty list stays distinct from a failed request,
  // unlike in lookup().
  co_return co_await store.ask<std::vector<std::string>>(
      [](auto reply) { return GetHelperList(std::move(reply)); });
}

}  // namespace vantrel_iphone_lib::store::client
