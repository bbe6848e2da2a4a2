// The device, settings and action stores on fresh instances, and a phone's input channel.
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "store/action.hpp"
#include "store/client.hpp"
#include "store/other.hpp"
#include "support/async.hpp"

namespace asio = boost::asio;
using namespace vantrel_iphone_lib;
using vantrel_test::run_blocking;

namespace {

// Each test builds its own stores and runs their requests on this pool, so tests share no state.
// The one exception is the last test, which uses the global stores.
class Stores : public ::testing::Test {
 protected:
  void SetUp() override { pool.start(4); }
  void TearDown() override { pool.stop(); }

  // Blocks the test thread until the task ends, so consecutive calls in a test are strictly
  // ordered.
  template <class T>
  T run(asio::awaitable<T> task) {
    return run_blocking(pool.executor(), std::move(task));
  }
  store::client::SharedRecord record(std::string serial) {
    return std::make_shared<store::DeviceRecord>(pool.executor(), std::move(serial), "iPhone14,2",
                                                 "phone");
  }

  runtime::ThreadPoolContext pool;
};

// The stores promise no order for their lists, so tests sort a copy before comparing.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// An unknown serial gives a null record or false, not an error. The helper list is an optional
// that holds an empty list, which differs from an empty optional, the sign of no answer.
TEST_F(Stores, DeviceStoreStartsEmpty) {
  store::client::DeviceStore devices("test");
  EXPECT_EQ(run(store::client::query("A", devices)), nullptr);
  EXPECT_FALSE(run(store::client::wait_reply("A", devices)));
  EXPECT_TRUE(run(store::client::lookup(devices)).empty());
  EXPECT_EQ(run(store::client::get_helper_list(devices)), std::vector<std::string>{});
}

TEST_F(Stores, DeviceStoreAddReplaceRemove) {
  store::client::DeviceStore devices("test");
  // Both records carry the serial "A", so they can be told apart just by their pointers.
  auto first = record("A");
  auto second = record("A");
  ASSERT_TRUE(run(store::client::add("A", first, devices)));
  ASSERT_TRUE(run(store::client::add("B", record("B"), devices)));
  ASSERT_TRUE(run(store::client::add("A", second, devices)));

  // The second record replaced the first; whoever still holds the first keeps a valid record.
  EXPECT_EQ(run(store::client::query("A", devices)), second);
  // The test holds the last reference, so the store let go of the first record when it was
  // replaced.
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(first->serial, "A");
  EXPECT_EQ(sorted(run(store::client::lookup(devices))), (std::vector<std::string>{"A", "B"}));
  // Keys are exact byte strings.
  EXPECT_FALSE(run(store::client::wait_reply("a", devices)));

  // Removing an unknown serial succeeds and leaves the other entries alone.
  EXPECT_TRUE(run(store::client::remove("nope", devices)));
  EXPECT_EQ(run(store::client::lookup(devices)).size(), 2u);
  EXPECT_TRUE(run(store::client::remove("A", devices)));
  EXPECT_EQ(run(store::client::query("A", devices)), nullptr);
  EXPECT_EQ(second.use_count(), 1);
}

// Duplicates are dropped, so X, Y, X is kept as X and Y. A second call replaces the whole list
// instead of adding to it: after Z, neither X nor Y is left.
TEST_F(Stores, HelperListKeepsEachSerialOnce) {
  store::client::DeviceStore devices("test");
  ASSERT_TRUE(run(store::client::set_helper_list({"X", "Y", "X"}, devices)));
  EXPECT_EQ(sorted(*run(store::client::get_helper_list(devices))),
            (std::vector<std::string>{"X", "Y"}));
  ASSERT_TRUE(run(store::client::set_helper_list({"Z"}, devices)));
  EXPECT_EQ(*run(store::client::get_helper_list(devices)), std::vector<std::string>{"Z"});
}

TEST_F(Stores, UnreachableStoresGiveNeutralResults) {
  store::client::DeviceStore devices("test");
  store::other::OtherStore settings("test");
  store::action::ActionStore actions("test");
  // Closing the channel makes a store unreachable while the object still exists. Each call after
  // this must return at once with its fallback value instead of waiting for an answer.
  run(devices.sender())->close();
  run(settings.sender())->close();
  run(actions.sender())->close();
  EXPECT_EQ(run(store::client::query("A", devices)), nullptr);
  EXPECT_FALSE(run(store::client::wait_reply("A", devices)));
  EXPECT_TRUE(run(store::client::lookup(devices)).empty());
  // Unlike the reads, this false matters to the caller: the record was not stored.
  EXPECT_FALSE(run(store::client::add("A", record("A"), devices)));
  // The fallback is the default port, so a caller cannot tell it from a port that was really read.
  EXPECT_EQ(run(store::other::get_ws_port(settings)), store::other::kDefaultWsPort);
  EXPECT_EQ(run(store::action::get_state("A", actions)), std::nullopt);
  run(store::action::set_state("A", 1, actions));  // ignored, returns
}

TEST_F(Stores, DeviceRecordStartValues) {
  auto r = record("S");
  EXPECT_EQ(r->serial, "S");
  EXPECT_EQ(r->product_type, "iPhone14,2");
  EXPECT_EQ(r->stream_size, 192u);
  EXPECT_EQ(r->stream_quality, 15u);
  EXPECT_EQ(r->stream_fps, 2);
  EXPECT_EQ(r->scale.load(), 3);
  EXPECT_EQ(r->wda_port.load(), 8100);
  EXPECT_EQ(r->mjpeg_port.load(), 9100);
  // The fields are unsigned and start at 0, so one sum checks all four.
  EXPECT_EQ(r->width.load() + r->height.load() + r->frame_width.load() + r->frame_height.load(), 0u);
  EXPECT_EQ(r->device_model, 0);
  EXPECT_FALSE(r->landscape.load() || r->closed.load() || r->text_busy.load());
  // The session id sits behind an async mutex, so reading it takes a coroutine. The guard lives to
  // the end of the co_return statement, long enough for the string to be copied under the lock.
  auto session = [](store::client::SharedRecord r) -> asio::awaitable<std::string> {
    co_return *co_await r->session_id.lock();
  };
  EXPECT_EQ(run(session(r)), "");
}

TEST_F(Stores, InputChannelDeliversInOrderAndDropsOnceTheReceiverIsGone) {
  auto rec = record("S");
  auto feed = [](std::shared_ptr<store::InputChannel> ch, int n) -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      model::KeyEvent e;
      // The delay carries the position in the sequence, which lets the receiving end check the
      // order.
      e.delay = static_cast<std::uint64_t>(i);
      co_await store::send_to_device_channel(ch, model::KeyEvent::into_shared(std::move(e)));
    }
  };
  auto drain = [](store::client::SharedRecord r, int n) -> asio::awaitable<std::vector<std::uint64_t>> {
    // The lock is held for the whole drain, so no other receiver can take events in between.
    auto receiver = co_await r->input_receiver->lock();
    std::vector<std::uint64_t> delays;
    for (int i = 0; i < n; ++i) delays.push_back((*co_await receiver->receive())->delay);
    co_return delays;
  };
  // The drain has to be started before the feed. With nobody receiving, the feed below would fill
  // the 500 places and wait for ever at the 501st event.
  auto drained = asio::co_spawn(pool.executor(), drain(rec, 600), asio::use_future);
  run(feed(rec->input_sender, 600));  // more than the 500 places: the feeder waits for room
  auto delays = drained.get();
  ASSERT_EQ(delays.size(), 600u);
  EXPECT_TRUE(std::is_sorted(delays.begin(), delays.end()));

  // A full channel whose record (and so its receiving side) goes away releases its sender.
  auto sender = rec->input_sender;
  // try_send does not wait, so this fills the channel exactly to its capacity and the next send
  // has to wait.
  for (std::size_t i = 0; i < store::kInputCapacity; ++i)
    ASSERT_TRUE(sender->try_send(model::KeyEvent::into_shared({})));
  auto blocked = asio::co_spawn(pool.executor(), feed(sender, 1), asio::use_future);
  // Gives the feeder time to reach the full channel, so that the reset meets a sender that is
  // already waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The test keeps its own pointer to the sending side, so this drops the record and its receiver
  // while the channel itself stays valid.
  rec.reset();
  EXPECT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  run(feed(sender, 3));  // dropped at once
}

// A fresh store answers with the default port. Storing a config afterwards must not reset a port
// that was set before it.
TEST_F(Stores, SettingsStorePort) {
  store::other::OtherStore settings("test");
  EXPECT_EQ(run(store::other::get_ws_port(settings)), 37872);
  EXPECT_TRUE(run(store::other::set_ws_port(50123, settings)));
  EXPECT_TRUE(run(store::other::set_config(config::Config{}, settings)));
  EXPECT_EQ(run(store::other::get_ws_port(settings)), 50123);
}

// The WebSocket port's listener stays open in the store until the client center takes it, once;
// one that is replaced is closed (its port is free again).
TEST_F(Stores, SettingsStoreHandsTheListenerOverOnce) {
  store::other::OtherStore settings("test");
  // Port 0 lets the system pick a free port. The number is read before release(), because the
  // acceptor no longer has a socket after that; release() also keeps the acceptor's destructor
  // from closing the descriptor that the WsListener now owns.
  auto listen = [](asio::io_context& io) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    return std::pair{store::other::WsListener(acceptor.release()), port};
  };
  asio::io_context io;
  auto [replaced, replaced_port] = listen(io);
  auto [kept, kept_port] = listen(io);
  // Noted before the move below passes the descriptor to the store.
  const int kept_fd = kept.fd();
  EXPECT_TRUE(run(store::other::set_ws_listener(std::move(replaced), settings)));
  EXPECT_TRUE(run(store::other::set_ws_listener(std::move(kept), settings)));
  asio::ip::tcp::acceptor again(io);
  // Opened and bound step by step so that a port still in use ends up in ec. The bind works only
  // if the store closed the first listener when the second one replaced it.
  again.open(asio::ip::tcp::v4());
  boost::system::error_code ec;
  again.bind({asio::ip::make_address("127.0.0.1"), replaced_port}, ec);
  EXPECT_FALSE(ec) << ec.message();

  store::other::WsListener taken = run(store::other::take_ws_listener(settings));
  // The same descriptor comes back, so the listening socket was never closed and opened again on
  // the way.
  EXPECT_EQ(taken.fd(), kept_fd);
  // release() passes the descriptor on, so just the acceptor closes it.
  asio::ip::tcp::acceptor served(io, asio::ip::tcp::v4(), taken.release());
  EXPECT_EQ(served.local_endpoint().port(), kept_port);
  // The first take emptied the store, so a second one gets a listener that tests as false.
  EXPECT_FALSE(run(store::other::take_ws_listener(settings)));
}

TEST_F(Stores, ActionStoreStates) {
  store::action::ActionStore actions("test");
  EXPECT_EQ(run(store::action::get_state("A", actions)), std::nullopt);
  run(store::action::set_state("A", store::action::kPause, actions));
  EXPECT_EQ(run(store::action::get_state("A", actions)), store::action::kPause);
  // Reading twice shows that a read does not use the state up.
  EXPECT_EQ(run(store::action::get_state("A", actions)), store::action::kPause);
  run(store::action::set_state("A", store::action::kStop, actions));
  EXPECT_EQ(run(store::action::get_state("A", actions)), store::action::kStop);
  EXPECT_TRUE(run(store::action::remove("A", actions)));
  // After the removal the serial is unknown again, which is different from being stopped.
  EXPECT_EQ(run(store::action::get_state("A", actions)), std::nullopt);
  EXPECT_TRUE(run(store::action::remove("never", actions)));
}

// Without a store argument the calls go to the process-wide stores. The runtime must be started
// first, since these stores run on it. The record and port 40001 stay there after the test, so
// another test in the same process cannot count on the defaults.
TEST(GlobalStores, CreatedOnFirstUseOnTheProgramRuntime) {
  auto& rt = runtime::program();
  rt.start(2);
  auto rec = std::make_shared<store::DeviceRecord>(rt.executor(), "G-1", "iPhone14,2", "p");
  EXPECT_TRUE(run_blocking(rt.executor(), store::client::add("G-1", rec)));
  EXPECT_EQ(run_blocking(rt.executor(), store::client::query("G-1")), rec);
  EXPECT_TRUE(run_blocking(rt.executor(), store::other::set_ws_port(40001)));
  EXPECT_EQ(run_blocking(rt.executor(), store::other::get_ws_port()), 40001);
}
