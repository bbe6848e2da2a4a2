// The updater's log file: its line form, its level, a fresh file at every run, and what happens
// when there can be no log.

#include <regex>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "update_fixtures.hpp"
#include "updater/log.hpp"
#include "updater/run.hpp"

using namespace update_test;

namespace {

TEST(UpdateLog, WritesOneLineOfTheFixedFormPerRecordAndDropsDebug) {
  vantrel_test::TempDir tmp;
  const fs::path file = tmp.path() / "iphone_updater.log";
  write_file(file, "a line of an earlier run\n");

  ASSERT_TRUE(updater::open_log_file(file));
  updater::logger().info("执行更新...");
  updater::logger().debug("创建目录: {}", "/x");
  updater::logger().warn("备份");
  updater::logger().error("更新目录不存在，退出更新程序");

  const std::string text = read_file(file);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const auto lines = read_lines(file);
  ASSERT_EQ(lines.size(), 3u) << text;
  const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(INFO|WARN|ERROR)\] \[updater\] .+)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, form)) << line;
  EXPECT_TRUE(lines[0].ends_with(" [INFO] [updater] 执行更新..."));
  EXPECT_TRUE(lines[1].ends_with(" [WARN] [updater] 备份"));
  EXPECT_TRUE(lines[2].ends_with(" [ERROR] [updater] 更新目录不存在，退出更新程序"));
}

TEST(UpdateLog, NoLogFileEndsWith101AndNoLogFolderHandsOverToAnElevatedCopy) {
  vantrel_test::TempDir tmp;
  FakeSystem sys;
  sys.self_exe = tmp.path() / "install" / "tools" / "updater";

  // A folder stands where the log file goes.
  fs::create_directories(tmp.path() / "iphone_updater.log");
  sys.cwd = tmp.path();
  EXPECT_EQ(updater::setup_logger(sys), updater::kExitNoLogFile);

  // The log folder cannot be created (a file stands in its path).
  write_file(tmp.path() / "plain", "x");
  sys.cwd = tmp.path() / "plain" / "logs";
  sys.elevated = false;
  EXPECT_EQ(updater::setup_logger(sys), updater::kExitOk);
  EXPECT_EQ(sys.elevated_starts, std::vector<fs::path>{sys.self_exe});

  sys.elevated_start_works = false;
  EXPECT_EQ(updater::setup_logger(sys), updater::kExitFailed);

  sys.elevated = true;  // never a second elevated copy
  sys.elevated_start_works = true;
  EXPECT_EQ(updater::setup_logger(sys), updater::kExitFailed);
  EXPECT_EQ(sys.elevated_starts.size(), 1u);

  sys.cwd = tmp.path() / "fresh" / "logs";  // a missing folder is created
  EXPECT_EQ(updater::setup_logger(sys), std::nullopt);
  EXPECT_TRUE(fs::exists(sys.cwd / "iphone_updater.log"));
}

}  // namespace
