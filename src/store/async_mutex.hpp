#pragma once
// A value behind an asynchronous lock: a task that finds it locked is suspended, never blocks
// its thread. Waiters get the lock in arrival order.
//
//   store::AsyncMutex<std::string> session(executor, "");
//   {
//     auto guard = co_await session.lock();   // suspends while another task holds it
//     *guard = "abc";
//   }                                         // unlocked here

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "store/channel.hpp"

namespace vantrel_iphone_lib::store {

template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->unlock();
    }
    AsyncMutex* owner_;
  };

  template <class... Args>
  explicit AsyncMutex(asio::any_io_executor executor, Args&&... args)
      : slot_(std::move(executor), 1), value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Throws boost::system::system_error when the waiting task is cancelled.
  asio::awaitable<Guard> lock() {
    // The one place of the channel is the lock: whoever puts a token in holds it.
    auto [ec] = co_await asio::async_initiate<const detail::TupleAwaitable,
                                              void(boost::system::error_code)>(
        [this](auto handler) {
          slot_.async_send(boost::system::error_code{}, detail::posted(std::move(handler)));
        },
        detail::kTupleAwaitable);
    if (ec) throw boost::system::system_error(ec);
    co_return Guard(this);
  }

  std::optional<Guard> try_lock() {
    if (!slot_.try_send(boost::system::error_code{})) return std::nullopt;
    return Guard(this);
  }

 private:
  void unlock() { slot_.try_receive([](boost::system::error_code) {}); }

  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
  T value_;
};

}  // namespace vantrel_iphone_lib::store
