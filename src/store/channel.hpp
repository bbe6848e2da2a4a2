#pragma once
// A bounded multi-sender channel of values of T, built on asio's concurrent_channel, with the two
// things the stores and the phones' input channels need on top of it:
//  - close() is final and wakes everyone: waiting senders fail, the receiver ends, later sends
//    fail at once. (concurrent_channel's own close() leaves senders that wait on a full
//    channel waiting for ever.)
//  - every completion runs in a turn of its own on the waiter's executor, never inline inside
//    another task's send or close, so no task resumes on a stranger's stack (the channel posts
//    a receive's completion itself; a send's is posted here).
//
//   auto ch = std::make_shared<store::Channel<int>>(executor, 100);
//   bool delivered = co_await ch->send(5);        // waits while 100 values are queued
//   std::optional<int> v = co_await ch->receive(); // nullopt once closed
//
// T must be default-constructible and movable.

#include <cstddef>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel_iphone_lib::store {

namespace asio = boost::asio;

namespace detail {

// The completion token of every wait here: a coroutine resumed with (error_code, values...).
using TupleAwaitable = decltype(asio::as_tuple(asio::use_awaitable));
inline constexpr TupleAwaitable kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

// Wraps a completion handler so that it always runs through a post to its own executor, keeping
// the original's cancellation slot (a waiting task can still be cancelled).
template <class Handler>
struct PostedHandler {
  Handler handler;

  // The channel completes through this executor; the post below then makes it a fresh turn.
  using executor_type = asio::associated_executor_t<Handler>;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }

  using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return asio::get_associated_cancellation_slot(handler);
  }

  template <class... Args>
  void operator()(Args&&... args) {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [h = std::move(handler),
                          a = std::make_tuple(std::forward<Args>(args)...)]() mutable {
      std::apply(std::move(h), std::move(a));
    });
  }
};

template <class Handler>
PostedHandler<std::decay_t<Handler>> posted(Handler&& h) {
  return {std::forward<Handler>(h)};
}

// A receive's handler without its cancellation slot (the channel must not see it), running
// `done` just before the handler. The channel itself completes every operation through a post to
// the handler's executor (never inline inside a send or close), so this runs in a fresh turn on
// the waiter's executor already: posting once more would only cost the waiter another trip
// through the scheduler, on every value it receives.
template <class Handler, class Done>
struct Uncancellable {
  Handler handler;
  Done done;

  using executor_type = asio::associated_executor_t<Handler>;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }

  template <class... Args>
  void operator()(Args&&... args) {
    done();
    std::move(handler)(std::forward<Args>(args)...);
  }
};

}  // namespace detail

template <class T>
class Channel {
 public:
  Channel(asio::any_io_executor executor, std::size_t capacity)
      : channel_(std::move(executor), capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { close(); }

  // Queues `value`, waiting while the channel is full. False when the channel is closed (the
  // value is then dropped).
  asio::awaitable<bool> send(T value) {
    auto [ec] = co_await asio::async_initiate<const detail::TupleAwaitable,
                                              void(boost::system::error_code)>(
        [this](auto handler, T v) {
          std::lock_guard lock(mutex_);
          if (closed_ || finished_) {
            detail::posted(std::move(handler))(
                boost::system::error_code(asio::experimental::error::channel_closed));
            return;
          }
          channel_.async_send(boost::system::error_code{}, std::move(v),
                              detail::posted(std::move(handler)));
        },
        detail::kTupleAwaitable, std::move(value));
    co_return !ec;
  }

  // Queues `value` only if there is room now. False when full or closed.
  bool try_send(T value) {
    std::lock_guard lock(mutex_);
    if (closed_ || finished_) return false;
    return channel_.try_send(boost::system::error_code{}, std::move(value));
  }

  // The next value, or nullopt once the channel is closed (or the waiting task is cancelled).
  // Closing drops what is still queued. One receiver at a time.
  asio::awaitable<std::optional<T>> receive() {
    auto [ec, value] =
        co_await asio::async_initiate<const detail::TupleAwaitable,
                                      void(boost::system::error_code, T)>(
            [this](auto handler) {
              // asio 1.81 cancels a waiting receive on a buffered channel by leaving the channel
              // unbuffered for good: every later send would wait for a receiver. So the channel
              // never sees the cancellation; cancelling here resets the channel instead, which is
              // lossless while it is empty with no sender waiting, the only state in which a
              // receive can be waiting at all.
              auto slot = asio::get_associated_cancellation_slot(handler);
              if (slot.is_connected()) {
                slot.assign([this](asio::cancellation_type type) {
                  if (type == asio::cancellation_type::none) return;
                  std::lock_guard lock(mutex_);
                  if (!closed_ && !channel_.ready()) channel_.reset();
                });
              }
              auto clear = [slot]() mutable {
                if (slot.is_connected()) slot.clear();
              };
              std::lock_guard lock(mutex_);
              if (finished_ && !channel_.ready()) {
                clear();
                detail::posted(std::move(handler))(
                    boost::system::error_code(asio::experimental::error::channel_closed), T{});
                return;
              }
              channel_.async_receive(detail::Uncancellable<decltype(handler), decltype(clear)>{
                  std::move(handler), std::move(clear)});
            },
            detail::kTupleAwaitable);
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

  // Takes a value if one is queued now.
  std::optional<T> try_receive() {
    std::optional<T> out;
    channel_.try_receive([&](boost::system::error_code ec, T v) {
      if (!ec) out.emplace(std::move(v));
    });
    return out;
  }

  // Ends the channel for good: waiting senders and the receiver fail, later sends fail at once.
  void close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // Every send is started under this lock, so none can slip in between: cancel wakes the
    // senders that wait on a full channel (and a waiting receiver), close fails the rest.
    channel_.cancel();
    channel_.close();
  }

  // Ends the sending side only: later sends fail at once, and the receiver still gets what was
  // queued before, then nullopt. Touches no waiting sender (none may be waiting: a channel is
  // finished by its last sender), so it is safe while the runtime is being torn down.
  void finish() {
    std::lock_guard lock(mutex_);
    if (closed_ || finished_) return;
    finished_ = true;
    if (!channel_.ready()) channel_.cancel();  // wakes a receiver that waits on the empty channel
  }

  bool is_open() const {
    std::lock_guard lock(mutex_);
    return !closed_;
  }

  std::size_t capacity() { return channel_.capacity(); }

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  bool finished_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel_;
};

// A one-shot reply: the asker keeps the OneShotReceiver and waits; the store gets the
// OneShotSender inside the request and answers once. A sender dropped without answering
// (or a store that is gone) shows as nullopt to the asker; an answer nobody waits for is dropped.
struct Done {};

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Answers the asker. Returns false when the asker no longer waits (the answer is dropped).
  bool send(T value) {
    if (!channel_) return false;
    // The answer stays queued in the one-place channel until the asker takes it; closing here
    // would drop it.
    return std::exchange(channel_, nullptr)->try_send(std::move(value));
  }
  // Ends the reply without an answer: the asker sees a lost answer.
  void drop() {
    if (channel_) std::exchange(channel_, nullptr)->close();
  }
  explicit operator bool() const { return static_cast<bool>(channel_); }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}

  // The answer, or nullopt when the reply was dropped without one.
  asio::awaitable<std::optional<T>> receive() {
    if (!channel_) co_return std::nullopt;
    co_return co_await channel_->receive();
  }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot(asio::any_io_executor executor) {
  auto channel = std::make_shared<Channel<T>>(std::move(executor), 1);
  return {OneShotSender<T>(channel), OneShotReceiver<T>(channel)};
}

}  // namespace vantrel_iphone_lib::store
