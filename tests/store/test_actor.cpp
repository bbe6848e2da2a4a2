// The store pattern: one receiver however many first users race, a full channel makes the next
// sender wait, and a lost answer or a gone store gives the caller nothing instead of a hang.
#include <atomic>
#include <barrier>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "store/actor.hpp"
#include "store/async_mutex.hpp"
#include "support/async.hpp"

namespace asio = boost::asio;
using namespace vantrel_iphone_lib;
using vantrel_test::eventually;
using vantrel_test::run_blocking;

namespace {

std::atomic<int> g_constructed{0};
std::atomic<int> g_handled{0};

// A counter store: Add answers done, Get answers the total, Forget drops its reply unanswered,
// Explode throws inside the receiver.
struct CounterState {
  struct Add {
    int n = 0;
    store::OneShotSender<store::Done> reply;
  };
  struct Get {
    store::OneShotSender<int> reply;
  };
  struct Forget {
    store::OneShotSender<int> reply;
  };
  struct Explode {};
  using Message = std::variant<Add, Get, Forget, Explode>;

  int total = 0;
  CounterState() { ++g_constructed; }
  void handle(Message&& m) {
    ++g_handled;
    std::visit(store::overloaded{
                   [&](Add& a) {
                     total += a.n;
                     a.reply.send({});
                   },
                   [&](Get& g) { g.reply.send(total); },
                   [&](Forget&) {},
                   [&](Explode&) { throw std::runtime_error("bad request"); },
               },
               m);
  }
};

using CounterStore = store::Store<CounterState>;

asio::awaitable<std::optional<int>> get_total(CounterStore& s) {
  co_return co_await s.ask<int>([](auto reply) { return CounterState::Get{std::move(reply)}; });
}

asio::awaitable<bool> add(CounterStore& s, int n) {
  auto done = co_await s.ask<store::Done>(
      [n](auto reply) { return CounterState::Add{n, std::move(reply)}; });
  co_return done.has_value();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_constructed = 0;
    g_handled = 0;
    pool.start(4);
  }
  void TearDown() override { pool.stop(); }
  runtime::ThreadPoolContext pool;
};

}  // namespace

TEST_F(StoreTest, OneReceiverUnderConcurrentFirstUse) {
  auto s = std::make_unique<CounterStore>("vantrel_iphone_lib::store::test");
  constexpr int kUsers = 16;
  std::barrier start(kUsers);
  std::vector<std::shared_ptr<CounterStore::Sender>> seen(kUsers);
  std::vector<std::thread> users;
  for (int i = 0; i < kUsers; ++i)
    users.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = s->sender(pool.executor());
    });
  for (auto& t : users) t.join();
  EXPECT_EQ(g_constructed.load(), 1);
  for (const auto& ch : seen) EXPECT_EQ(ch, seen[0]);

  // Requests from many tasks are all served, one at a time, by that one receiver.
  std::vector<std::future<bool>> adds;
  for (int i = 1; i <= 50; ++i) adds.push_back(asio::co_spawn(pool.executor(), add(*s, i), asio::use_future));
  for (auto& f : adds) EXPECT_TRUE(f.get());
  EXPECT_EQ(run_blocking(pool.executor(), get_total(*s)), 1275);
  s.reset();
}

TEST_F(StoreTest, HundredFirstSenderWaitsUntilTheReceiverTakesOne) {
  // The receiver lives on a context that is not running yet, so nothing is taken off the channel.
  asio::io_context receiver_ctx;
  CounterStore s("vantrel_iphone_lib::store::test");
  auto ch = s.sender(receiver_ctx.get_executor());

  auto fill = [](std::shared_ptr<CounterStore::Sender> ch) -> asio::awaitable<int> {
    int queued = 0;
    for (int i = 0; i < 100; ++i) {
      CounterState::Message add = CounterState::Add{1, {}};
      if (co_await ch->send(std::move(add))) ++queued;
    }
    co_return queued;
  };
  EXPECT_EQ(run_blocking(pool.executor(), fill(ch)), 100);

  std::atomic<bool> sent{false};
  auto one_more = [](std::shared_ptr<CounterStore::Sender> ch, std::atomic<bool>& sent) -> asio::awaitable<void> {
    CounterState::Message add = CounterState::Add{1, {}};
    sent = co_await ch->send(std::move(add));
  };
  asio::co_spawn(pool.executor(), one_more(ch, sent), asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(sent.load());
  EXPECT_FALSE(ch->try_send(CounterState::Add{1, {}}));

  // Once the receiver takes a request, the waiting sender gets its place.
  std::jthread receiver([&] { receiver_ctx.run_for(std::chrono::seconds(20)); });
  EXPECT_TRUE(eventually([&] { return sent.load(); }));
  EXPECT_TRUE(eventually([&] { return g_handled.load() == 101; }));
  receiver_ctx.stop();
}

TEST_F(StoreTest, ClosedStoreReleasesWaitingSendersAndLaterCallersGetNothing) {
  asio::io_context receiver_ctx;  // never run: the channel stays full
  auto s = std::make_unique<CounterStore>("vantrel_iphone_lib::store::test");
  auto ch = s->sender(receiver_ctx.get_executor());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ch->try_send(CounterState::Add{1, {}}));

  auto waiting = asio::co_spawn(pool.executor(), add(*s, 1), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ch->close();
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(run_blocking(pool.executor(), get_total(*s)), std::nullopt);
  EXPECT_FALSE(run_blocking(pool.executor(), s->send(CounterState::Message(CounterState::Explode()))));
}

TEST_F(StoreTest, LostAnswerIsNullopt) {
  CounterStore s("vantrel_iphone_lib::store::test");
  auto forget = [](CounterStore& s) -> asio::awaitable<std::optional<int>> {
    co_return co_await s.ask<int>([](auto reply) { return CounterState::Forget{std::move(reply)}; });
  };
  EXPECT_EQ(run_blocking(pool.executor(), forget(s)), std::nullopt);
  // A request that throws in the receiver is logged; the store serves the next one.
  EXPECT_TRUE(run_blocking(pool.executor(), s.send(CounterState::Message(CounterState::Explode()))));
  EXPECT_TRUE(run_blocking(pool.executor(), add(s, 3)));
  EXPECT_EQ(run_blocking(pool.executor(), get_total(s)), 3);
}

TEST_F(StoreTest, AnswerToAnAskerThatLeftIsDroppedAndTheChangeStays) {
  CounterStore s("vantrel_iphone_lib::store::test");
  // The asker sends and is gone before the answer (its receiving side dropped at once).
  auto fire = [](CounterStore& s) -> asio::awaitable<void> {
    auto [reply, answer] = store::one_shot<store::Done>(co_await asio::this_coro::executor);
    CounterState::Message add = CounterState::Add{7, std::move(reply)};
    co_await s.send(std::move(add));
  };
  run_blocking(pool.executor(), fire(s));
  EXPECT_EQ(run_blocking(pool.executor(), get_total(s)), 7);
}

TEST_F(StoreTest, AsyncMutexExcludesAcrossSuspensions) {
  store::AsyncMutex<int> counter(pool.executor(), 0);
  auto bump = [](store::AsyncMutex<int>& m) -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto guard = co_await m.lock();
      int seen = *guard;
      // A suspension inside the critical section: another holder would lose this update.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(10));
      co_await t.async_wait(asio::use_awaitable);
      *guard = seen + 1;
    }
  };
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(asio::co_spawn(pool.executor(), bump(counter), asio::use_future));
  for (auto& t : tasks) t.get();
  auto read = [](store::AsyncMutex<int>& m) -> asio::awaitable<int> { co_return *co_await m.lock(); };
  EXPECT_EQ(run_blocking(pool.executor(), read(counter)), 400);

  auto held = counter.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(counter.try_lock());
  held.reset();
  EXPECT_TRUE(counter.try_lock());
}

TEST_F(StoreTest, CancelledReceiverLeavesTheChannelBuffered) {
  auto channel = std::make_shared<store::Channel<int>>(pool.executor(), 10);
  auto receive = [](std::shared_ptr<store::Channel<int>> ch) -> asio::awaitable<void> { (void)co_await ch->receive(); };
  for (int round = 0; round < 3; ++round) {
    auto waiting = runtime::spawn(pool.executor(), receive(channel), "receiver");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it wait on the empty channel
    waiting.cancel();
    ASSERT_TRUE(eventually([&] { return waiting.finished(); }));
  }
  // Nobody receives now: the channel still buffers instead of making each sender wait.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(channel->try_send(i)) << i;
  EXPECT_FALSE(channel->try_send(10));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(channel->try_receive(), i);
}

// Finishing a channel ends only its sending side: what was queued still comes out, then the end;
// a receiver that waits on the empty channel is woken with the end.
TEST_F(StoreTest, FinishedChannelHandsOutWhatWasQueuedThenEnds) {
  auto channel = std::make_shared<store::Channel<int>>(pool.executor(), 10);
  auto drain = [](std::shared_ptr<store::Channel<int>> ch) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await ch->receive()) got.push_back(*v);
    co_return got;
  };
  EXPECT_TRUE(channel->try_send(1));
  EXPECT_TRUE(run_blocking(pool.executor(), channel->send(2)));
  channel->finish();
  EXPECT_FALSE(channel->try_send(3));
  EXPECT_FALSE(run_blocking(pool.executor(), channel->send(4)));
  EXPECT_EQ(run_blocking(pool.executor(), drain(channel)), (std::vector<int>{1, 2}));

  auto empty = std::make_shared<store::Channel<int>>(pool.executor(), 10);
  auto waiting = asio::co_spawn(pool.executor(), drain(empty), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it wait on the empty channel
  empty->finish();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(waiting.get().empty());
}
