#pragma once
// Runs a coroutine on an executor from a test's thread and waits for its result.

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace vantrel_test {

// The coroutine's result; throws when it throws or when it has not ended within `limit`
// (a guard against hangs, not a timing assertion).
template <class T, class Executor>
T run_blocking(const Executor& executor, boost::asio::awaitable<T> task,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto future = boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not end in time");
  return future.get();
}

// Polls `pred` until it holds or `limit` passes; returns its last value. For waiting on work
// that another thread finishes, never for asserting on timings.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace vantrel_test
