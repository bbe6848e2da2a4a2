// The runtime's task helper: a task that throws is contained, a cancelled task ends.
#include <chrono>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/runtime.hpp"

namespace asio = boost::asio;
using namespace vantrel_iphone_lib;
using namespace std::chrono_literals;

namespace {

template <class Pred>
bool wait_until(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Coroutines take what they use as parameters: a lambda's captures die before it first resumes.
asio::awaitable<void> deliver(std::promise<int>& result, int value) {
  result.set_value(value);
  co_return;
}

}  // namespace

TEST(Runtime, ThrowingTaskIsContainedAndOthersGoOn) {
  runtime::ThreadPoolContext pool;
  pool.start(2);
  auto bad = runtime::spawn(pool.executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }(), "bad");
  std::promise<int> result;
  runtime::spawn(pool.executor(), deliver(result, 42), "good");
  EXPECT_EQ(result.get_future().get(), 42);
  EXPECT_TRUE(wait_until([&] { return bad.finished(); }));
  pool.stop();
}

TEST(Runtime, CancelEndsASuspendedTask) {
  runtime::ThreadPoolContext pool;
  pool.start(2);
  auto handle = runtime::spawn(pool.executor(), []() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  }(), "sleeper");
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(handle.finished());
  handle.cancel();
  EXPECT_TRUE(wait_until([&] { return handle.finished(); }));
  pool.stop();
}
