// Offline handling against the simulated helper: when a watcher takes its phone off, what
// offline_notify undoes, and that it undoes it once and never for a newer record.
#include "apple/client/offline.hpp"
#include "device_link_fixture.hpp"
#include "store/client.hpp"
#include "support/log_capture.hpp"

using namespace device_link_test;
namespace client = vantrel_iphone_lib::apple::client;
namespace cc = vantrel_iphone_lib::apple::client_center;
namespace store = vantrel_iphone_lib::store;
namespace runtime = vantrel_iphone_lib::runtime;

namespace {

asio::awaitable<void> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> store_task(std::shared_ptr<store::DeviceRecord> record, runtime::TaskHandle handle) {
  auto guard = co_await record->input_task.lock();
  *guard = std::move(handle);
}

class Offline : public DeviceLinkTest {
 protected:
  void SetUp() override {
    DeviceLinkTest::SetUp();
    client::OfflineSettings s;
    s.watch_period = 30ms;
    s.empty_list_retry = 20ms;
    client::set_offline_settings(s);
    frames = cc::make_frame_channel(pool.executor());
  }
  void TearDown() override {
    client::set_offline_settings({});
    DeviceLinkTest::TearDown();
  }

  // A phone brought up and stored, with an input task that runs until it is stopped.
  Phone stored_phone(const std::string& udid) {
    phone_sim::PhoneSpec spec;
    spec.udid = udid;
    auto p = bring_up(spec);
    EXPECT_TRUE(run(store::client::add(udid, p.record)));
    input_task = runtime::spawn(pool.executor(), forever(), "input task");
    run(store_task(p.record, input_task));
    return p;
  }

  runtime::TaskHandle watch(const Phone& p) {
    return runtime::spawn(pool.executor(), client::listener_offline_notify(p.record, frames.sender), "watcher");
  }

  bool in_store(const std::string& serial) { return run(store::client::wait_reply(serial)); }

  std::vector<cc::Payload> queued_frames() {
    std::vector<cc::Payload> out;
    while (auto p = frames.sender->try_receive()) out.push_back(**p);
    return out;
  }

  std::size_t lines(const std::string& text) {
    std::size_t n = 0;
    for (const auto& r : sim->helper_lines()) n += r.line == text;
    return n;
  }

  cc::FrameChannel frames;
  runtime::TaskHandle input_task;
};

phone_sim::LineFault empty_list(int times) {
  phone_sim::LineFault f;
  f.kind = phone_sim::LineFault::Kind::raw;
  f.text = "LIST";
  f.times = times;
  return f;
}

TEST_F(Offline, OneEmptyListKeepsThePhoneTwoTakeItOff) {
  vantrel_test::LogCapture log;
  auto p = stored_phone("OFF-1");
  sim->set_line_fault("LIST", empty_list(1));
  auto watcher = watch(p);
  ASSERT_TRUE(vantrel_test::eventually([&] { return sim->counters()["LIST"] >= 5; }));
  EXPECT_FALSE(watcher.finished());
  EXPECT_TRUE(in_store("OFF-1"));
  EXPECT_TRUE(queued_frames().empty());

  sim->set_line_fault("LIST", empty_list(2));
  ASSERT_TRUE(vantrel_test::eventually([&] { return watcher.finished(); }));
  EXPECT_TRUE(log.contains("offline_notify iphone设备成功下线：OFF-1, 类型：listener_offline_notify vec_device已经清空: OFF-1",
                           "vantrel_iphone_lib::apple::client"));
  EXPECT_FALSE(in_store("OFF-1"));
  EXPECT_TRUE(p.record->closed.load());
  EXPECT_EQ(lines("FORWARD, DELETE_UDID, OFF-1\n"), 1u);
  EXPECT_TRUE(sim->phone("OFF-1")->forwards.empty());
  EXPECT_EQ(queued_frames(), std::vector<cc::Payload>{cc::Payload::gone("OFF-1", 0)});
  EXPECT_TRUE(vantrel_test::eventually([&] { return input_task.finished(); }));
}

TEST_F(Offline, ClosedOrUnlistedPhonesGoWithinOnePeriod) {
  vantrel_test::LogCapture log;
  auto a = stored_phone("OFF-A");
  auto watcher_a = watch(a);
  ASSERT_TRUE(vantrel_test::eventually([&] { return sim->counters()["LIST"] >= 2; }));
  run(cc::mark_device_closed("OFF-A"));
  run(cc::mark_device_closed("NOT-STORED"));  // nothing to do
  ASSERT_TRUE(vantrel_test::eventually([&] { return watcher_a.finished(); }));
  EXPECT_TRUE(log.contains("类型：listener_offline_notify share_client.closed: OFF-A"));

  auto b = stored_phone("OFF-B");
  auto watcher_b = watch(b);
  sim->hide_from_list("OFF-B", true);
  ASSERT_TRUE(vantrel_test::eventually([&] { return watcher_b.finished(); }));
  EXPECT_TRUE(log.contains("类型：listener_offline_notify vec_device已经存在: OFF-B"));
  EXPECT_FALSE(in_store("OFF-B"));

  // A helper that cannot be asked counts as listing the phone: only `closed` ends the watch.
  auto c = stored_phone("OFF-C");
  ASSERT_TRUE(sim->set_helper_listening(false));
  auto watcher_c = watch(c);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(watcher_c.finished());
  c.record->closed.exchange(true);
  ASSERT_TRUE(vantrel_test::eventually([&] { return watcher_c.finished(); }));
  EXPECT_FALSE(in_store("OFF-C"));
  auto gone = queued_frames();
  EXPECT_EQ(gone.size(), 3u);
}

// Watchers whose pauses end together look at once: they share the helper's list instead of
// asking for it one connection each, and a phone the helper stops listing is still taken off at
// the first look after a list is asked for without it.
TEST_F(Offline, WatchersLookingAtOnceShareTheListAndAnUnlistedPhoneGoesAtItsNextLook) {
  // Every pause lasts until the test steps the watchers on, so that each step is one look of
  // every watcher, all at the same moment. The pauses of the watcher of the phone that goes are
  // counted from the moment it is hidden.
  struct Steps {
    std::mutex mutex;
    std::uint64_t step = 0;
    std::size_t pauses = 0;  // begun so far, by every watcher
    std::optional<asio::any_io_executor> leaving;  // the strand of the leaving phone's watcher
    bool hidden = false;
    int leaving_pauses_after_hiding = 0;
    std::chrono::milliseconds longest{0};
  };
  auto steps = std::make_shared<Steps>();
  client::OfflineSettings s;  // the real period: a list answered a moment ago could be taken again
  s.sleep = [steps](std::chrono::milliseconds d) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::uint64_t from;
    {
      std::lock_guard lock(steps->mutex);
      from = steps->step;
      ++steps->pauses;
      steps->longest = std::max(steps->longest, d);
      if (steps->hidden && steps->leaving && *steps->leaving == ex) ++steps->leaving_pauses_after_hiding;
    }
    for (;;) {
      {
        std::lock_guard lock(steps->mutex);
        if (steps->step > from) break;
      }
      co_await vantrel_iphone_lib::apple::real_sleep(2ms);
    }
  };
  client::set_offline_settings(s);
  auto pauses = [&] {
    std::lock_guard lock(steps->mutex);
    return steps->pauses;
  };
  auto step = [&] {
    std::lock_guard lock(steps->mutex);
    ++steps->step;
  };

  constexpr std::size_t kPhones = 16;
  std::vector<Phone> phones;
  for (std::size_t i = 0; i < kPhones; ++i) phones.push_back(stored_phone("SHARE-" + std::to_string(i)));
  auto leaving_strand = asio::any_io_executor(asio::make_strand(pool.executor()));
  steps->leaving = leaving_strand;
  std::vector<runtime::TaskHandle> watchers;
  for (std::size_t i = 0; i < kPhones; ++i)
    watchers.push_back(i == 0 ? runtime::spawn(leaving_strand, client::listener_offline_notify(phones[i].record, frames.sender), "watcher")
                              : watch(phones[i]));
  ASSERT_TRUE(vantrel_test::eventually([&] { return pauses() == kPhones; }));

  // One step: every watcher looks once, and one exchange (two if a watcher comes late) serves them.
  auto before = sim->counters()["LIST"];
  step();
  ASSERT_TRUE(vantrel_test::eventually([&] { return pauses() == 2 * kPhones; }));
  EXPECT_LE(sim->counters()["LIST"] - before, kPhones / 4);

  // The phone leaves the list while the watchers look: a look that still got the list from before
  // pauses once at most, and the next look takes the phone off.
  vantrel_test::LogCapture log;
  step();
  sim->hide_from_list(phones[0].udid, true);
  {
    std::lock_guard lock(steps->mutex);
    steps->hidden = true;
  }
  ASSERT_TRUE(vantrel_test::eventually([&] { return watchers[0].finished() || pauses() == 3 * kPhones; }));
  if (!watchers[0].finished()) {
    step();
    ASSERT_TRUE(vantrel_test::eventually([&] { return watchers[0].finished(); }));
  }
  EXPECT_TRUE(log.contains("类型：listener_offline_notify vec_device已经存在: SHARE-0"));
  EXPECT_FALSE(in_store("SHARE-0"));
  {
    std::lock_guard lock(steps->mutex);
    EXPECT_LE(steps->leaving_pauses_after_hiding, 1);
    EXPECT_LE(steps->longest, s.watch_period);
  }
  for (std::size_t i = 1; i < kPhones; ++i) EXPECT_FALSE(watchers[i].finished()) << i;

  for (auto& p : phones) p.record->closed.exchange(true);
  step();
  EXPECT_TRUE(vantrel_test::eventually([&] {
    return std::all_of(watchers.begin(), watchers.end(), [](const auto& w) { return w.finished(); });
  }));
}

TEST_F(Offline, RunsOnceAndNeverEndsANewerRecord) {
  vantrel_test::LogCapture log;
  auto p = stored_phone("OFF-2");
  run(client::offline_notify("first", p.record, frames.sender));
  run(client::offline_notify("second", p.record, frames.sender));
  EXPECT_EQ(log.count("offline_notify iphone设备成功下线：OFF-2"), 1u);
  EXPECT_EQ(lines("FORWARD, DELETE_UDID, OFF-2\n"), 1u);
  EXPECT_EQ(queued_frames().size(), 1u);

  // The phone is started again: a new record under the same serial.
  auto newer = std::make_shared<store::DeviceRecord>(pool.executor(), "OFF-3", "iPhone14,2", "Phone");
  auto older = stored_phone("OFF-3").record;
  ASSERT_TRUE(run(store::client::add("OFF-3", newer)));
  sim->clear_records();
  run(client::offline_notify("late", older, frames.sender));
  EXPECT_EQ(run(store::client::query("OFF-3")), newer);
  EXPECT_FALSE(newer->closed.load());
  EXPECT_TRUE(older->closed.load());
  EXPECT_EQ(lines("FORWARD, DELETE_UDID, OFF-3\n"), 0u);
  EXPECT_TRUE(queued_frames().empty());
  EXPECT_FALSE(sim->phone("OFF-3")->forwards.empty());

  // With the frame channel closed the failure is logged and the phone still goes.
  auto p4 = stored_phone("OFF-4");
  frames.sender->close();
  run(client::offline_notify("closed channel", p4.record, frames.sender));
  EXPECT_TRUE(log.contains("offline_notify disconnect发送消息失败channel closed"));
  EXPECT_FALSE(in_store("OFF-4"));
}

}  // namespace
