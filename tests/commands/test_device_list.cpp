// The device list: model names by exact product type, the list text the page cuts into columns,
// and the empty answer whenever the helper cannot give a clean list.
#include <gtest/gtest.h>

#include "apple/command/common.hpp"
#include "apple/command/device_list.hpp"
#include "command_fixture.hpp"
#include "support/log_capture.hpp"

using namespace command_test;
namespace command = vantrel_iphone_lib::apple::command;
namespace tethra = vantrel_iphone_lib::apple::tethra;

TEST(ModelNames, ExactProductTypesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"iPhone1,1", "iPhone"},           {"iPhone3,3", "iPhone 4"},
      {"iPhone8,4", "iPhone SE (1st gen)"}, {"iPhone10,6", "iPhone X"},
      {"iPhone14,2", "iPhone 13 Pro"},   {"iPhone17,1", "iPhone 16"},
      {"iPhone18,4", "iPhone 17 Pro Max"},
      // Not in the table: another letter case, a tablet, a near miss, nothing.
      {"iphone17,1", "unknown"},         {"IPHONE14,2", "unknown"},
      {"iPad13,1", "unknown"},           {"iPhone17,1 ", "unknown"},
      {"iPhone17", "unknown"},           {"", "unknown"},
  };
  for (auto [type, name] : cases) EXPECT_EQ(command::model_name(type), name) << type;
}

TEST(DeviceListText, OneLinePerPhoneAndNamesCannotBreakTheColumns) {
  std::vector<tethra::DeviceEntry> entries = {
      {"u1", "Anna's phone", "the detail", "17.2", "iPhone17,1"},
      {"u2", "Desk, left\nrow 2\r", "d", "16.7.10", "iPad13,1"},
  };
  EXPECT_EQ(command::device_list_text(entries),
            "u1,iPhone 16,Anna's phone,17.2\n"
            "u2,unknown,Desk  left row 2 ,16.7.10\n");
  EXPECT_EQ(command::device_list_text({}), "");
}

class DeviceListCommand : public CommandTest {};

TEST_F(DeviceListCommand, ListsWhatTheHelperSeesInItsOrder) {
  auto first = spec("first", "17.2", "iPhone17,1", "Anna");
  first.detail = "never shown";
  sim->add_phone(first);
  sim->add_phone(spec("second", "16.7", "iPhone8,4", "Bo, 2"));
  auto answer = call("get_device_list");
  ASSERT_TRUE(answer->ok());
  EXPECT_EQ(answer->value(), quoted("first,iPhone 16,Anna,17.2\nsecond,iPhone SE (1st gen),Bo  2,16.7\n"));

  // Arguments the page may send along are ignored.
  EXPECT_EQ(call("get_device_list", {{"serial", 5}})->value(), answer->value());
}

TEST_F(DeviceListCommand, AnythingButACleanListAnswersTheEmptyText) {
  sim->add_phone(spec("one"));
  vantrel_test::LogCapture log;

  // A blank line between two phones spoils the whole list.
  sim->set_line_fault("DEVICE, LIST", line_fault(phone_sim::LineFault::Kind::raw,
                                                 "DATAa;n;d;17.2;iPhone17,1\n\nb;n;d;17.2;iPhone17,1\n", 1));
  auto blank = call("get_device_list");
  EXPECT_TRUE(blank->ok());
  EXPECT_EQ(blank->value(), quoted(""));
  EXPECT_TRUE(log.contains("获取设备列表错误, device list is empty", command::kLogTarget));

  sim->set_line_fault("DEVICE, LIST", line_fault(phone_sim::LineFault::Kind::fail, "busy", 1));
  EXPECT_EQ(call("get_device_list")->value(), quoted(""));
  EXPECT_TRUE(log.contains("获取设备列表错误, busy", command::kLogTarget));

  ASSERT_TRUE(sim->set_helper_listening(false));
  log.clear();
  EXPECT_EQ(call("get_device_list")->value(), quoted(""));
  EXPECT_EQ(log.count("获取设备列表错误, ", command::kLogTarget), 1u);
}
