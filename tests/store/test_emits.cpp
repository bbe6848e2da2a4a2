// The event channel: how an event text is split into name and payload, what reaches the page,
// and what is dropped or logged.
#include <mutex>

#include <gtest/gtest.h>

#include "shell/app_handle.hpp"
#include "store/emits.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

using namespace vantrel_iphone_lib;
using vantrel_test::run_blocking;

namespace {

// Stands in for the shell: keeps what was emitted and refuses the names the shell refuses.
class RecordingEmitter : public shell::EventEmitter {
 public:
  // Equality compares both strings byte for byte, so an expected payload must match the emitted
  // one in key order, blanks and escapes.
  struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
  };
  // The name is checked before anything is kept, so a refused event leaves no trace and a test
  // sees it as missing. The lock lets the test thread poll events() while a pool thread emits.
  Result<> emit(std::string_view name, std::string payload_json) override {
    if (!shell::is_valid_event_name(name)) return fail("invalid event name");
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), std::move(payload_json)});
    return {};
  }
  // Returns a copy made under the lock, so callers can index it or drop entries while further
  // events arrive.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class EventChannel : public ::testing::Test {
 protected:
  void SetUp() override { pool.start(2); }
  void TearDown() override { pool.stop(); }

  // Sends one text through a fresh store that has the handle, and returns what was emitted.
  std::vector<RecordingEmitter::Event> deliver(const std::string& text) {
    // A fresh store and emitter for each text, so nothing emitted for one case can show up in the
    // next.
    store::emits::EmitsStore events("vantrel_iphone_lib::store::emits");
    auto page = std::make_shared<RecordingEmitter>();
    run_blocking(pool.executor(), store::emits::init(page, events));
    run_blocking(pool.executor(), store::emits::send(text, events));
    // A marker sent after the text: once it arrives, the text has been handled.
    run_blocking(pool.executor(), store::emits::send("marker@@", events));
    // This relies on the store handling texts in the order they were sent. A dropped text emits
    // nothing, so waiting for the text itself could not tell "dropped" from "not handled yet".
    EXPECT_TRUE(vantrel_test::eventually([&] {
      auto e = page->events();
      return !e.empty() && e.back().name == "marker";
    }));
    auto emitted = page->events();
    // Takes the marker off again, so a text that was dropped gives an empty list.
    emitted.pop_back();
    return emitted;
  }

  runtime::ThreadPoolContext pool;
};

}  // namespace

// The text is split at the first "@@" and the rest is written as one JSON string: "a@@b@@c" gives
// the name "a" and the payload "b@@c", and "a@@@b" gives "a" and "@b". An empty name or an empty
// payload is still emitted.
TEST_F(EventChannel, SplitRulesAndWhatThePageReceives) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<RecordingEmitter::Event> emitted;
    // True just for the text without a separator. Texts dropped for a bad name or a bad
    // client_message must not log this message.
    bool invalid_input_logged;
  };
  // client_message is the exception to the string payload: its JSON is read as a record and
  // written again as an object. In the last case the unknown key "x" disappears and the keys come
  // out as code, str_content, num_content, whatever order they came in. A payload that does not
  // parse or lacks a field is dropped.
  const Case cases[] = {
      {"payload as a JSON string", R"(action_stop@@{"serial": "X"})",
       {{"action_stop", R"("{\"serial\": \"X\"}")"}}, false},
      {"separator in the payload kept", "a@@b@@c", {{"a", R"("b@@c")"}}, false},
      {"JSON payload holding the separator", R"(notice@@{"t":"x@@y"})",
       {{"notice", R"("{\"t\":\"x@@y\"}")"}}, false},
      {"no separator", "action_stop", {}, true},
      {"ends with the separator", "name@@", {{"name", R"("")"}}, false},
      {"begins with the separator", "@@payload", {{"", R"("payload")"}}, false},
      {"three @ split once", "a@@@b", {{"a", R"("@b")"}}, false},
      {"name with a blank", "bad name@@x", {}, false},
      {"name with a dot", "bad.name@@x", {}, false},
      {"client_message not JSON", "client_message@@not json", {}, false},
      {"client_message not a record", R"(client_message@@{"code":1})", {}, false},
      {"client_message as its object", R"(client_message@@{"num_content":5,"x":0,"str_content":"t","code":1})",
       {{"client_message", R"({"code":1,"str_content":"t","num_content":5})"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vantrel_test::LogCapture log;
    // This has to run before the log is checked: it returns once the text has been handled, so a
    // message about it has been logged by then.
    EXPECT_EQ(deliver(c.text), c.emitted);
    EXPECT_EQ(log.contains("Invalid input", "vantrel_iphone_lib::store::emits"),
              c.invalid_input_logged);
  }
}

// An event sent before init is lost, not kept for later. Were "early" kept, it would come first
// and emitted[0] would hold "1" instead of "0".
TEST_F(EventChannel, EventsBeforeTheHandleAreDroppedAndLaterOnesArriveInOrder) {
  store::emits::EmitsStore events("vantrel_iphone_lib::store::emits");
  run_blocking(pool.executor(), store::emits::send("early@@1", events));
  auto page = std::make_shared<RecordingEmitter>();
  run_blocking(pool.executor(), store::emits::init(page, events));
  // Each send is awaited before the next starts, which fixes the order that the loop below
  // compares by index.
  for (int i = 0; i < 150; ++i)
    run_blocking(pool.executor(), store::emits::send("n@@" + std::to_string(i), events));
  ASSERT_TRUE(vantrel_test::eventually([&] { return page->events().size() == 150; }));
  auto emitted = page->events();
  for (int i = 0; i < 150; ++i) EXPECT_EQ(emitted[i].payload, "\"" + std::to_string(i) + "\"");
}

TEST(EventTexts, SerialsAreWrittenAsJson) {
  EXPECT_EQ(store::emits::remove_device_serial_text("S1"),
            R"(remove_device_serial@@{"ip":"S1","serial":"S1"})");
  EXPECT_EQ(store::emits::remove_device_serial_text("a\"b\\"),
            R"(remove_device_serial@@{"ip":"a\"b\\","serial":"a\"b\\"})");
  EXPECT_EQ(store::emits::action_stop_text("X"), R"(action_stop@@{"serial": "X"})");
  EXPECT_EQ(store::emits::action_stop_text("q\""), R"(action_stop@@{"serial": "q\""})");
  EXPECT_EQ(store::emits::client_message_text({0, "", 3}),
            R"(client_message@@{"code":0,"str_content":"","num_content":3})");
}
