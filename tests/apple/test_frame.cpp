// Frame messages: the record's debug text and the bounded channel between the phones' tasks and
// the page's connection.
#include <atomic>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "apple/client_center/frame.hpp"
#include "support/async.hpp"
#include "utils/runtime.hpp"

namespace cc = vantrel_iphone_lib::apple::client_center;
namespace asio = boost::asio;
using vantrel_test::run_blocking;

// The strings are compared whole, so field order, spacing and the backslash before a quote inside
// a serial are all fixed.
TEST(Frame, DebugTextNamesEveryFieldInOrder) {
  EXPECT_EQ(cc::Payload::heartbeat().fmt(),
            R"(Payload { device_model: 0, width: 0, height: 0, serial: "", model: "", loading: 0, data: "" })");
  auto p = cc::Payload::stream("s\"1", "My phone", cc::stream_address(50123), 88, 192, 0);
  EXPECT_EQ(fmt::format("{}", p),
            R"(Payload { device_model: 0, width: 88, height: 192, serial: "s\"1", model: "My phone", loading: 0, )"
            R"(data: "http://127.0.0.1:50123/screenshot?rand=12345" })");
  // Preparing shows as loading 1; a gone phone keeps nothing but its serial.
  EXPECT_EQ(cc::Payload::preparing("s", 0).loading, 1);
  EXPECT_EQ(cc::Payload::gone("s", 0), (cc::Payload{0, 0, 0, "s", "", 0, ""}));
}

namespace {

// Serials count up from "0", so the receiving side can check order by serial alone.
asio::awaitable<void> fill(cc::FrameSender sender, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) co_await cc::send_frame(sender, cc::Payload::gone(std::to_string(i), 0));
}

// The flag is set after send_frame resumes, so false means the message has not gone in yet. It is
// atomic because a pool thread writes it while the test thread polls.
asio::awaitable<void> send_one(cc::FrameSender sender, std::atomic<bool>* done) {
  co_await cc::send_frame(sender, cc::Payload::gone("last", 0));
  done->store(true);
}

asio::awaitable<std::optional<cc::Payload>> take(std::shared_ptr<vantrel_iphone_lib::store::AsyncMutex<cc::FrameReceiver>> rx) {
  auto guard = co_await rx->lock();
  co_return co_await cc::receive_frame(*guard);
}

}  // namespace

TEST(Frame, FullChannelMakesTheNextSenderWaitAndKeepsOrder) {
  vantrel_iphone_lib::runtime::ThreadPoolContext pool;
  pool.start(2);
  auto channel = cc::make_frame_channel(pool.executor());
  run_blocking(pool.executor(), fill(channel.sender, cc::kFrameCapacity));
  std::atomic<bool> done{false};
  // Spawned rather than run with run_blocking, which would wait here forever: the channel is full
  // and nobody is receiving yet.
  asio::co_spawn(pool.executor(), send_one(channel.sender, &done), asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load()) << "the 30001st message went in while the channel was full";
  // Taking "0" frees one slot, which is what lets the waiting sender finish.
  auto first = run_blocking(pool.executor(), take(channel.receiver));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->serial, "0");
  EXPECT_TRUE(vantrel_test::eventually([&] { return done.load(); }));
  EXPECT_EQ(run_blocking(pool.executor(), take(channel.receiver))->serial, "1");
}
