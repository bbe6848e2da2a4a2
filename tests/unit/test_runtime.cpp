// The runtime's task helper: a task that throws is contained, a cancelled task ends.
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"
#include "utils/run_on.hpp"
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

// The count of live tasks (a leak check's figure) follows the task from its start to its end.
TEST(Runtime, CancelEndsASuspendedTask) {
  runtime::ThreadPoolContext pool;
  pool.start(2);
  auto before = runtime::live_tasks();
  auto handle = runtime::spawn(pool.executor(), []() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  }(), "sleeper");
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(handle.finished());
  EXPECT_EQ(runtime::live_tasks(), before + 1);
  handle.cancel();
  EXPECT_TRUE(wait_until([&] { return handle.finished(); }));
  EXPECT_EQ(runtime::live_tasks(), before);
  pool.stop();
}

namespace {

asio::awaitable<int> after_rounds(int rounds, int value) {
  for (int i = 0; i < rounds; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return value;
}

// Sleeps an hour on its executor; tells how its wait ended.
asio::awaitable<int> sleep_an_hour(std::shared_ptr<std::promise<boost::system::error_code>> ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  ended->set_value(ec);
  co_return 0;
}

asio::awaitable<void> wait_on(asio::any_io_executor strand, asio::awaitable<int> task) {
  (void)co_await runtime::run_on(strand, std::move(task));
}

asio::awaitable<void> wait_on_forever(asio::any_io_executor strand, int rounds) {
  for (;;) (void)co_await runtime::run_on(strand, after_rounds(rounds, 0));
}

}  // namespace

TEST(Runtime, RunOnGivesTheResultAndPassesACancelOnToTheTask) {
  runtime::ThreadPoolContext pool;
  pool.start(2);
  asio::any_io_executor strand = asio::make_strand(pool.executor());
  EXPECT_EQ(vantrel_test::run_blocking(pool.executor(), runtime::run_on(strand, after_rounds(3, 42))), 42);

  auto ended = std::make_shared<std::promise<boost::system::error_code>>();
  auto waiter = runtime::spawn(pool.executor(), wait_on(strand, sleep_an_hour(ended)), "waiter");
  waiter.cancel();
  auto future = ended->get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(future.get(), asio::error::operation_aborted);
  EXPECT_TRUE(wait_until([&] { return waiter.finished(); }));
  pool.stop();
}

// A cancel that crosses the task's end on the other executor: the sanitizer sees any touch of
// freed memory (the plain co_spawn form fails here within a few hundred rounds).
TEST(Runtime, RunOnSurvivesACancelThatMeetsTheTasksEnd) {
  runtime::ThreadPoolContext pool;
  pool.start(4);
  for (int i = 0; i < 3000; ++i) {
    asio::any_io_executor strand = asio::make_strand(pool.executor());
    auto waiter = runtime::spawn(pool.executor(), wait_on_forever(strand, i % 3), "waiter");
    waiter.cancel();
    auto limit = std::chrono::steady_clock::now() + 20s;  // only against a hang
    while (!waiter.finished() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_TRUE(waiter.finished());
  }
  pool.stop();
}
