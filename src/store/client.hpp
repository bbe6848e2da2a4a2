#pragma once
// The device store: the connected phones by serial, and the helper's last device list that the
// reconciliation keeps between its passes.
//
//   auto rec = co_await store::client::query(serial);          // nullptr: unknown phone
//   bool known = co_await store::client::wait_reply(serial);
//   std::vector<std::string> serials = co_await store::client::lookup();
//   co_await store::client::add(serial, rec);                   // phone start-up
//   co_await store::client::remove(serial);                     // offline handling
//
// Each function optionally takes the store to use (tests pass a fresh one); by default it is
// the process-wide store, created on first use with its receiver on the caller's executor.
// Requests that cannot be delivered or whose answer is lost give the neutral result: nullptr,
// false, an empty list (and false from the direct senders below).

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "store/actor.hpp"
#include "store/device_record.hpp"

namespace vantrel_iphone_lib::store::client {

using SharedRecord = std::shared_ptr<DeviceRecord>;

// The requests (ClientStoreCommand). They have constructors, so that building one inside a
// co_await expression is safe (see actor.hpp).
struct Add {
  std::string serial;
  SharedRecord record;
  OneShotSender<Done> reply;
  Add() = default;
  Add(std::string s, SharedRecord r, OneShotSender<Done> a)
      : serial(std::move(s)), record(std::move(r)), reply(std::move(a)) {}
};
struct Query {
  std::string serial;
  OneShotSender<SharedRecord> reply;
  Query(std::string s, OneShotSender<SharedRecord> a) : serial(std::move(s)), reply(std::move(a)) {}
};
struct Remove {
  std::string serial;
  OneShotSender<Done> reply;
  Remove(std::string s, OneShotSender<Done> a) : serial(std::move(s)), reply(std::move(a)) {}
};
// Removes the entry only while it still holds this very record: a newer record of the same phone
// stays. Answers whether the entry was removed.
struct RemoveRecord {
  std::string serial;
  SharedRecord record;
  OneShotSender<bool> reply;
  RemoveRecord(std::string s, SharedRecord r, OneShotSender<bool> a)
      : serial(std::move(s)), record(std::move(r)), reply(std::move(a)) {}
};
struct Contains {
  std::string serial;
  OneShotSender<bool> reply;
  Contains(std::string s, OneShotSender<bool> a) : serial(std::move(s)), reply(std::move(a)) {}
};
struct ListSerials {
  OneShotSender<std::vector<std::string>> reply;
  explicit ListSerials(OneShotSender<std::vector<std::string>> a) : reply(std::move(a)) {}
};
struct SetHelperList {
  std::vector<std::string> serials;
  OneShotSender<Done> reply;
  SetHelperList(std::vector<std::string> s, OneShotSender<Done> a)
      : serials(std::move(s)), reply(std::move(a)) {}
};
struct GetHelperList {
  OneShotSender<std::vector<std::string>> reply;
  explicit GetHelperList(OneShotSender<std::vector<std::string>> a) : reply(std::move(a)) {}
};

using ClientStoreCommand =
    std::variant<Add, Query, Remove, Contains, ListSerials, SetHelperList, GetHelperList, RemoveRecord>;

// The store's state, owned by its receiver task.
struct State {
  using Message = ClientStoreCommand;
  std::unordered_map<std::string, SharedRecord> devices;
  std::unordered_set<std::string> helper_device_list;
  void handle(Message&& message);
};

using DeviceStore = Store<State>;

// The process-wide device store.
DeviceStore& device_store();

// The sending side; creates the store on first use (receiver on the calling task's executor).
asio::awaitable<std::shared_ptr<DeviceStore::Sender>> sender(DeviceStore& store = device_store());
// Queues one request, waiting while the channel is full; false when the store is gone.
asio::awaitable<bool> send(ClientStoreCommand message, DeviceStore& store = device_store());

asio::awaitable<SharedRecord> query(std::string serial, DeviceStore& store = device_store());
asio::awaitable<bool> wait_reply(std::string serial, DeviceStore& store = device_store());
asio::awaitable<std::vector<std::string>> lookup(DeviceStore& store = device_store());

// The direct requests: true once the store has made the change and answered.
asio::awaitable<bool> add(std::string serial, SharedRecord record,
                          DeviceStore& store = device_store());
asio::awaitable<bool> remove(std::string serial, DeviceStore& store = device_store());
// Removes the serial's entry only while it holds `record`; false when it holds another record,
// none, or the store cannot be reached.
asio::awaitable<bool> remove_record(std::string serial, SharedRecord record,
                                    DeviceStore& store = device_store());
asio::awaitable<bool> set_helper_list(std::vector<std::string> serials,
                                      DeviceStore& store = device_store());
// nullopt when the store cannot be reached or the answer is lost.
asio::awaitable<std::optional<std::vector<std::string>>> get_helper_list(
    DeviceStore& store = device_store());

}  // namespace vantrel_iphone_lib::store::client
