#pragma once
// The pattern every process-wide store follows: one task owns the state and serves one request
// at a time from a bounded channel (capacity 100); a request that needs an answer carries a
// one-shot reply; no lock guards the state.
//
// Writing a store:
//
//   struct CounterState {
//     struct Add { int n; store::OneShotSender<store::Done> reply; };
//     struct Get { store::OneShotSender<int> reply; };
//     using Message = std::variant<Add, Get>;        // first alternative default-constructible
//
//     int total = 0;                                  // the state, touched only by handle()
//     void handle(Message&& m) {                      // may also return asio::awaitable<void>
//       std::visit(overloaded{
//         [&](Add& a) { total += a.n; a.reply.send({}); },
//         [&](Get& g) { g.reply.send(total); },        // or drop it: the asker sees nullopt
//       }, m);
//     }
//   };
//
//   store::Store<CounterState>& counter() {             // process-wide: never destroyed, since
//     static auto* s = new store::Store<CounterState>("…::counter");  // its runtime may outlive
//     return *s;                                                       // any static object
//   }
//
// Using it from a task:
//
//   CounterState::Message add = CounterState::Add{5, {}};            // built first: see below
//   co_await counter().send(std::move(add));                          // fire and forget
//   std::optional<int> v = co_await counter().ask<int>(                // nullopt: store gone or
//       [](auto reply) { return CounterState::Get{std::move(reply)}; }); //  answer lost
//   int total = v.value_or(0);                                        // the neutral result
//
// The store comes into being on its first use: the state is constructed then (a constructor
// that throws fails that caller, and the next use tries again) and the receiver task is
// started on the caller's executor. Concurrent first users wait for the one that creates it;
// there is always exactly one receiver. The receiver's execution context must outlive the store
// (the program's runtimes do; tests of process-wide stores use runtime::program()).
//
// A request whose handling throws is logged under the store's target and the store goes on.
//
// COMPILER TRAP (g++ 12): an aggregate built with braces inside an expression that contains
// co_await is destroyed twice, which for a request releases its reply channel twice (a
// use-after-free). Never write `co_await s.send(Msg{...})` or `T x{co_await f(), ...}`;
// build the request first (`Message m = Add{...}; co_await s.send(std::move(m));`) or inside
// the make function of ask(), which is not a coroutine. Types with constructors are safe.

#include <concepts>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "store/channel.hpp"
#include "utils/runtime.hpp"

namespace vantrel_iphone_lib::store {

// Every store's channel holds this many requests; the next sender waits.
inline constexpr std::size_t kStoreCapacity = 100;

namespace detail {
void log_request_failure(const std::string& target, const char* what);
// The executor a store's receiver runs on: the caller's, without the caller's own strand (the
// receiver gets a strand of its own).
asio::any_io_executor receiver_executor(const asio::any_io_executor& caller);
}  // namespace detail

template <class State>
class Store {
 public:
  using Message = typename State::Message;
  using Sender = Channel<Message>;

  explicit Store(std::string log_target) : target_(std::move(log_target)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes the channel: waiting senders fail, the receiver ends and releases the state.
  ~Store() {
    if (auto ch = current()) ch->close();
  }

  // The sending side, creating the store on first use with its receiver on `caller`.
  std::shared_ptr<Sender> sender(const asio::any_io_executor& caller) {
    std::lock_guard lock(mutex_);
    if (channel_) return channel_;
    auto state = std::make_unique<State>();
    auto executor = detail::receiver_executor(caller);
    auto channel = std::make_shared<Sender>(executor, kStoreCapacity);
    runtime::spawn(executor, run(channel, std::move(state), target_), "store receiver", target_);
    channel_ = channel;
    return channel;
  }

  // The same from a task: the receiver starts on the calling task's executor.
  asio::awaitable<std::shared_ptr<Sender>> sender() {
    co_return sender(co_await asio::this_coro::executor);
  }

  // Queues one request, waiting while the channel is full. False when the store is gone.
  asio::awaitable<bool> send(Message message) {
    auto ch = co_await sender();
    co_return co_await ch->send(std::move(message));
  }

  // Sends the request that make(OneShotSender<T>) builds and waits for its answer; nullopt when
  // the request cannot be delivered or the answer is lost.
  template <class T, class Make>
    requires std::invocable<Make, OneShotSender<T>>
  asio::awaitable<std::optional<T>> ask(Make make) {
    auto executor = co_await asio::this_coro::executor;
    auto [reply, answer] = one_shot<T>(executor);
    Message message(make(std::move(reply)));
    if (!co_await send(std::move(message))) co_return std::nullopt;
    co_return co_await answer.receive();
  }

  // True once the first use has created the store.
  bool created() const { return static_cast<bool>(current()); }

 private:
  std::shared_ptr<Sender> current() const {
    std::lock_guard lock(mutex_);
    return channel_;
  }

  static asio::awaitable<void> run(std::shared_ptr<Sender> channel, std::unique_ptr<State> state,
                                   std::string target) {
    // However the receiver ends, later senders must fail at once instead of filling the
    // channel and waiting for ever.
    struct CloseOnExit {
      Sender& channel;
      ~CloseOnExit() { channel.close(); }
    } close_on_exit{*channel};
    for (;;) {
      auto message = co_await channel->receive();
      if (!message) co_return;
      try {
        if constexpr (std::is_same_v<decltype(state->handle(std::move(*message))),
                                     asio::awaitable<void>>)
          co_await state->handle(std::move(*message));
        else
          state->handle(std::move(*message));
      } catch (const std::exception& e) {
        detail::log_request_failure(target, e.what());
      }
    }
  }

  std::string target_;
  // Guards only the cell that holds the sending side (never the store's state): the first user
  // creates the store under it, and users that arrive meanwhile wait for that.
  mutable std::mutex mutex_;
  std::shared_ptr<Sender> channel_;
};

// For std::visit over a store's message variant.
template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

}  // namespace vantrel_iphone_lib::store
