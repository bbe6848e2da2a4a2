// The commands that read or change a stored phone's record, and the fixed answers.
#include <gtest/gtest.h>

#include "apple/command/common.hpp"
#include "command_fixture.hpp"
#include "store/other.hpp"
#include "support/log_capture.hpp"

using namespace command_test;
namespace command = vantrel_iphone_lib::apple::command;
namespace store = vantrel_iphone_lib::store;

// Puts device records straight into the store and runs commands against them. The test and the
// store share each record by pointer, so a change made by a command shows in the test's own copy
// of the pointer, and a field set by the test affects the next answer. Serials are noted as
// records are added, and TearDown removes those records before the base fixture is taken down.
class RecordCommands : public CommandTest {
 protected:
  // A record of 390 x 844 points at scale 3 in the device store (no agent behind it).
  std::shared_ptr<store::DeviceRecord> stored_record(const std::string& serial) {
    auto record = std::make_shared<store::DeviceRecord>(pool.executor(), serial, "iPhone14,2", "Phone");
    record->width = 390;
    record->height = 844;
    record->scale = 3;
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void.
    EXPECT_TRUE(run(store::client::add(serial, record)));
    serials_.push_back(serial);
    return record;
  }
  void TearDown() override {
    for (const auto& s : serials_) run(store::client::remove(s));
    CommandTest::TearDown();
  }
  std::vector<std::string> serials_;
};

TEST_F(RecordCommands, SizeAndOrientation) {
  auto record = stored_record("turn");
  vantrel_test::LogCapture log;
  auto size = [&] { return json::parse(call("get_size", {{"serial", "turn"}})->value()).get<std::string>(); };
  // Clearing the log first makes the returned value speak for this call alone: true if the line
  // about carrying out the change was logged.
  auto turn = [&](const char* direction) {
    log.clear();
    EXPECT_EQ(call("switch_direction", {{"serial", "turn"}, {"direction", direction}})->value(), "null");
    EXPECT_TRUE(log.contains(std::string("设备turn, 收到方向改变通知:") + direction, command::kLogTarget));
    return log.contains("设备turn, 执行方向改变", command::kLogTarget);
  };
  // The size is in pixels, points times scale: 390 x 3 = 1170 and 844 x 3 = 2532.
  EXPECT_EQ(size(), "1170x2532");

  struct Step {
    const char* direction;
    bool landscape, exchanged;
    const char* size;
  };
  // The rows build on each other, as all act on one record. Repeating a direction exchanges
  // nothing. The landscape flag and the sides can part: "Vertical" is not the exact word
  // "vertical", so it sets landscape to true, yet the size stays 1170x2532.
  const Step steps[] = {
      {"horizontal", true, true, "2532x1170"}, {"horizontal", true, false, "2532x1170"},
      {"vertical", false, true, "1170x2532"},  {"vertical", false, false, "1170x2532"},
      {"Vertical", true, false, "1170x2532"},  {"upside-down", true, false, "1170x2532"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.direction);
    EXPECT_EQ(turn(s.direction), s.exchanged);
    EXPECT_EQ(record->landscape.load(), s.landscape);
    EXPECT_EQ(size(), s.size);
  }

  // A stored phone with zero sides still answers "0x0"; the empty string is kept for a serial that
  // is not stored.
  record->width = 0;
  record->height = 0;
  EXPECT_EQ(size(), "0x0");
  EXPECT_EQ(call("get_size", {{"serial", "other"}})->value(), quoted(""));
  EXPECT_EQ(call("switch_direction", {{"serial", "other"}, {"direction", "horizontal"}})->value(), "null");
}

TEST_F(RecordCommands, CloseDeviceMarksEveryStoredSerialGiven) {
  auto a = stored_record("a");
  auto b = stored_record("b");
  auto c = stored_record("c");
  EXPECT_EQ(call("close_device", {{"serials", ""}})->value(), "null");
  EXPECT_EQ(call("close_device", {{"serials", " c"}})->value(), "null");  // blanks are not removed
  EXPECT_FALSE(a->closed || b->closed || c->closed);

  // Empty entries and the unknown serial are passed over without ending the walk, so b, which
  // comes after them, is still marked.
  EXPECT_EQ(call("close_device", {{"serials", "a,,unknown,b,"}})->value(), "null");
  EXPECT_TRUE(a->closed);
  EXPECT_TRUE(b->closed);
  EXPECT_FALSE(c->closed);
}

TEST_F(RecordCommands, PortAndFixedAnswers) {
  // The default shows only while no port has been set, so this check has to come before
  // set_ws_port.
  EXPECT_EQ(call("get_ws_port")->value(), std::to_string(store::other::kDefaultWsPort));
  EXPECT_TRUE(run(store::other::set_ws_port(40123)));
  // The answer ignores the arguments, even a serial that is a number.
  EXPECT_EQ(call("get_ws_port", {{"serial", 1}})->value(), "40123");

  stored_record("known");
  vantrel_test::LogCapture log;
  // Stored, unknown and empty serials must all get the same answers, so these do not depend on the
  // store.
  for (const char* serial : {"known", "unknown", ""}) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(call("get_device_mode", {{"serial", serial}})->value(), "0");
    EXPECT_EQ(call("get_serial_ip", {{"serial", serial}})->value(), quoted(""));
    EXPECT_EQ(call("device_is_accessible", {{"serial", serial}})->value(), "false");
  }
  EXPECT_TRUE(log.contains("获取到手机串号连接模式:known", command::kLogTarget));
  EXPECT_TRUE(log.contains("get_serial_ip:unknown", command::kLogTarget));
  EXPECT_TRUE(log.contains("device_is_accessible:known", command::kLogTarget));
}
