// Which processes the updater waits for and ends: programs of the installation only, never the
// updater itself, never a program of the same name elsewhere; and the report of ending them.

#include <gtest/gtest.h>

#include "update_fixtures.hpp"
#include "updater/processes.hpp"

using namespace update_test;
using updater::ProcessInfo;

namespace {

TEST(UpdateProcesses, InsideMeansBelowTheFolderPartByPart) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  for (const auto& c : std::vector<Case>{
           {"/opt/app/vantrel_iphone", "/opt/app", true},
           {"/opt/app/tools/updater", "/opt/app/", true},
           {"/opt/app", "/opt/app", false},
           {"/opt/app2/vantrel_iphone", "/opt/app", false},
           {"/opt/app/../other/vantrel_iphone", "/opt/app", false},
           {"/usr/bin/vantrel_iphone", "/opt/app", false},
           {"/opt/app/x", "", false},
       }) {
    EXPECT_EQ(updater::is_inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
  }
}

struct Installation : ::testing::Test {
  FakeSystem sys;
  fs::path install = "/opt/vantrel";

  void SetUp() override {
    sys.pid = 10;
    sys.running = {
        {5, "/usr/local/bin/vantrel_iphone"},      // same name, elsewhere
        {10, "/opt/vantrel/tools/tethra"},         // the updater itself, whatever its name
        {20, "/opt/vantrel/VANTREL_IPHONE"},       // letter case does not count
        {21, "/opt/vantrel/vantrel_iphone"},
        {30, "/opt/vantrel/tools/tethra"},
        {40, "/opt/vantrel-old/vantrel_iphone"},   // a folder whose name only starts alike
    };
  }
};

TEST_F(Installation, LooksUpOnlyProgramsOfTheInstallation) {
  EXPECT_EQ(updater::is_running(sys, install, "vantrel_iphone").value(), 20u);
  EXPECT_EQ(updater::is_running(sys, install, "tethra").value(), 30u);
  EXPECT_EQ(updater::is_running(sys, install, "updater").value(), std::nullopt);

  sys.process_list_fails = true;
  EXPECT_FALSE(updater::is_running(sys, install, "vantrel_iphone"));
}

TEST_F(Installation, EndsEveryProcessOfTheProgramAndReportsEach) {
  sys.unkillable = {21};
  const std::string report = updater::try_kill(sys, install, "vantrel_iphone", 21);
  EXPECT_EQ(report,
            "成功终止 VANTREL_IPHONE (PID: 20)"
            "无法终止 vantrel_iphone (PID: 21): 权限不足或进程受保护");
  EXPECT_EQ(sys.terminated, std::vector<std::uint32_t>{20});

  // The updater's own process is never ended, even when the update holds a program of its name.
  EXPECT_EQ(updater::try_kill(sys, install, "tethra", 30), "成功终止 tethra (PID: 30)");
  EXPECT_EQ(sys.terminated, (std::vector<std::uint32_t>{20, 30}));

  EXPECT_EQ(updater::try_kill(sys, install, "tethra", 30), "未找到进程 tethra 进行已成功终止");

  // When the process list cannot be read nothing is known, and that is not a success.
  sys.process_list_fails = true;
  const std::string unknown = updater::try_kill(sys, install, "vantrel_iphone", 21);
  EXPECT_EQ(unknown.find("成功"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("(PID: 21)"), std::string::npos) << unknown;
}

}  // namespace
