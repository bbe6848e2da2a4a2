// The updater's run against real folders and a system double: the order of its stages and their
// log lines, waiting for and ending the client, choosing the program to start, the exit codes and
// the hand-over to an elevated copy.

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "update_fixtures.hpp"
#include "updater/run.hpp"

using namespace update_test;

namespace {

// Gives a test its own temporary installation and update folder plus a system double, so run()
// works on real files while processes, sleeps, boxes and program starts are simulated. A test
// arranges sys and the folders first, calls run(), then reads the folders, the log and what sys
// recorded. The path members are built from tmp and from each other, so their order of declaration
// matters.
struct UpdateRun : ::testing::Test {
  vantrel_test::TempDir tmp;
  FakeSystem sys;
  fs::path install = tmp.path() / "install";
  fs::path home = tmp.path() / "home";
  fs::path update = home / ".iphoneUpdateFiles";

  void SetUp() override {
    sys.self_exe = install / "tools" / "updater";
    // The log is written to the working directory, so here it lands inside the installation;
    // installed() and messages() depend on that.
    sys.cwd = install / "tools";
    sys.home = home;
    write_file(sys.self_exe, "updater");
    write_file(install / "vantrel_iphone", "old client");
    write_file(update / "vantrel_iphone", "new client");
    // The execute bit makes this file count as one of the update's programs, which is why a
    // complete run checks for it a second time.
    fs::permissions(update / "vantrel_iphone", fs::perms(0755));
    write_file(update / "data" / "x.txt", "new data");
  }

  // The client runs from the installation until the run has slept `sleeps` times.
  void client_runs_until_sleep(int sleeps) {
    sys.running = {{77, install / "vantrel_iphone"}};
    // The hook runs long after this call has returned, so it holds sleeps by value and reaches the
    // double through its parameter.
    sys.on_sleep = [sleeps](FakeSystem& s) {
      if (s.sleeps >= sleeps) s.running.clear();
    };
  }

  int run() { return updater::run(sys); }

  // The installation without the updater's own log file.
  std::map<std::string, std::string> installed() {
    auto tree = snapshot(install);
    // A run creates or rewrites this log even when it fails, so leaving it in would make any
    // comparison of before and after differ.
    tree.erase("tools/iphone_updater.log");
    return tree;
  }

  // The messages of the log, without time, level and target.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& line : read_lines(sys.cwd / "iphone_updater.log")) {
      const auto pos = line.find("[updater] ");
      // The marker with its trailing space is 10 characters long. A line without it is kept whole,
      // so a malformed line shows up in a comparison instead of vanishing.
      out.push_back(pos == std::string::npos ? line : line.substr(pos + 10));
    }
    return out;
  }
  bool logged(const std::string& text) { return has_line_containing(messages(), text); }
};

TEST_F(UpdateRun, CompleteRunInstallsCleansUpAndStartsTheClientInTheInstallation) {
  EXPECT_EQ(run(), updater::kExitOk);

  EXPECT_EQ(read_file(install / "vantrel_iphone"), "new client");
  EXPECT_EQ(read_file(install / "data" / "x.txt"), "new data");
  EXPECT_FALSE(fs::exists(update));
  ASSERT_EQ(sys.program_starts.size(), 1u);
  EXPECT_EQ(sys.program_starts[0].first, install / "vantrel_iphone");
  EXPECT_EQ(sys.program_starts[0].second, install);  // the updater ran in "tools"
  EXPECT_EQ(sys.boxes_shown, 0);

  // The whole list is compared, so a missing, extra or reordered stage fails. Folders are logged
  // before their contents and the entries come in name order: data, data/x.txt, then
  // vantrel_iphone.
  const std::vector<std::string> expected = {
      "[系统启动] 更新程序启动 =====>",
      "获取当前用户目录：" + home.string(),
      "获取更新目录...",
      "使用临时更新目录...",
      "等待客户端...",
      "获取到更新目录，开始执行更新...",
      "执行检测...",
      "检测到 vantrel_iphone",
      "客户端 vantrel_iphone 未运行",
      "执行更新...",
      "客户端 vantrel_iphone 未运行",  // the update's own program
      "开始更新文件...",
      "更新文件：" + (install / "data").string(),
      "更新文件：" + (install / "data" / "x.txt").string(),
      "更新文件：" + (install / "vantrel_iphone").string(),
      "文件更新完成",
      "清理临时目录...",
      "启动客户端: '" + (install / "vantrel_iphone").string() + "'",
      "[系统完成] 更新完成",
  };
  EXPECT_EQ(messages(), expected);
}

TEST_F(UpdateRun, WaitsForTheClientAndCountsTheSeconds) {
  client_runs_until_sleep(4);  // the first sleep is the settling pause
  EXPECT_EQ(run(), updater::kExitOk);
  EXPECT_TRUE(sys.terminated.empty());
  EXPECT_TRUE(logged("客户端 vantrel_iphone 正在运行 PID: 77"));
  // Of the 4 sleeps one is the settling pause, which leaves 3 waits of a second: the count reaches
  // 3 and the client is found gone there.
  EXPECT_TRUE(logged("等待客户端退出 3s..."));
  EXPECT_FALSE(logged("等待客户端退出 4s..."));
  EXPECT_TRUE(logged("等待客户端已退出（3）"));
}

TEST_F(UpdateRun, ClientStillRunningAfterFiveSecondsIsEnded) {
  // 1000 is far more sleeps than the wait makes, so the client goes away by being terminated and
  // not by itself.
  client_runs_until_sleep(1000);
  EXPECT_EQ(run(), updater::kExitOk);
  EXPECT_EQ(sys.terminated, std::vector<std::uint32_t>{77});
  // Checked at 0..6 s: 5.000 s do not count as more than five.
  EXPECT_TRUE(logged("等待客户端退出 6s..."));
  EXPECT_FALSE(logged("等待客户端退出 7s..."));
  EXPECT_TRUE(logged("等待客户端退出超时，尝试强制关闭 ..."));
  EXPECT_TRUE(logged("成功终止 vantrel_iphone (PID: 77)"));
  EXPECT_EQ(read_file(install / "vantrel_iphone"), "new client");
}

// Each case blocks the installation with a client that cannot be ended and varies the rights, the
// answer to the box and whether the elevated copy starts.
TEST_F(UpdateRun, ClientThatCannotBeEndedAsksForAnElevatedCopy) {
  struct Case {
    const char* name;
    bool elevated;
    bool answer;
    bool start_works;
    int exit_code;
    // The double records a start when it works, so a failed attempt counts as no copy.
    bool started_copy;
    // The closing line is expected when no elevated copy can take over, because its start failed
    // or the run is elevated already; a user who cancels gets none.
    bool exit_line;
  };
  for (const auto& c : std::vector<Case>{
           {"OK, copy started", false, true, true, updater::kExitOk, true, false},
           {"OK, copy cannot start", false, true, false, updater::kExitFailed, false, true},
           {"Cancel", false, false, true, updater::kExitFailed, false, false},
           {"already elevated: no box, no copy", true, true, true, updater::kExitFailed, false, true},
       }) {
    SCOPED_TRACE(c.name);
    // Clears the counters and records of the previous case. This also wipes the paths in sys, so
    // SetUp() has to follow, and the client is arranged after both.
    sys = FakeSystem{};
    SetUp();
    client_runs_until_sleep(1000);
    sys.unkillable = {77};
    sys.elevated = c.elevated;
    sys.box_answer = c.answer;
    sys.elevated_start_works = c.start_works;

    EXPECT_EQ(run(), c.exit_code);
    EXPECT_EQ(sys.boxes_shown, c.elevated ? 0 : 1);
    EXPECT_EQ(sys.elevated_starts.size(), c.started_copy ? 1u : 0u);
    EXPECT_EQ(logged("退出更新..."), c.exit_line);
    EXPECT_TRUE(logged("无法终止 vantrel_iphone (PID: 77): 权限不足或进程受保护"));
    // Nothing was installed and the update stays for the next run.
    EXPECT_EQ(read_file(install / "vantrel_iphone"), "old client");
    EXPECT_TRUE(fs::exists(update / "data" / "x.txt"));
    EXPECT_TRUE(sys.program_starts.empty());
    if (c.started_copy) {
      EXPECT_EQ(sys.elevated_starts[0], sys.self_exe);
      EXPECT_TRUE(logged("以管理员身份重新启动: " + sys.self_exe.string()));
      EXPECT_TRUE(logged("已启动管理员权限请求"));
    }
    if (!c.elevated && c.answer && !c.start_works) {
      EXPECT_TRUE(logged("重新启动失败: pkexec: 未找到"));
    }
  }
}

TEST_F(UpdateRun, FailedCopyKeepsTheUpdateForTheNextRun) {
  // The parent folders are created too, so data/x.txt becomes a folder that the update's file of
  // that name cannot replace.
  write_file(install / "data" / "x.txt" / "in-the-way", "a folder where a file goes");
  // Taken with the obstacle in place, since the failed run must leave that as it was too.
  const auto before = installed();
  sys.elevated = false;
  sys.box_answer = false;

  EXPECT_EQ(run(), updater::kExitFailed);
  EXPECT_EQ(sys.boxes_shown, 1);
  EXPECT_TRUE(logged("更新失败: " + (install / "data" / "x.txt").string()));
  EXPECT_EQ(installed(), before);
  EXPECT_TRUE(fs::exists(update / "vantrel_iphone"));

  // The obstacle is gone: the next run starts over and completes.
  fs::remove_all(install / "data" / "x.txt");
  // This success removes the update folder, which is what makes the third run end early; the
  // single program start counted below comes from here.
  EXPECT_EQ(run(), updater::kExitOk);
  EXPECT_EQ(read_file(install / "data" / "x.txt"), "new data");

  // And a run after that finds no update.
  EXPECT_EQ(run(), updater::kExitFailed);
  EXPECT_EQ(messages().back(), "更新目录不存在，退出更新程序");
  EXPECT_EQ(sys.program_starts.size(), 1u);
}

TEST_F(UpdateRun, EarlyEndsTouchNothing) {
  // Taken before both runs, so the comparison at the end covers the two of them.
  const auto pending = snapshot(update);

  sys.home.reset();  // no profile folder: no fall-back to a shared folder
  EXPECT_EQ(run(), updater::kExitFailed);
  EXPECT_TRUE(logged("无法获取用户目录"));
  EXPECT_FALSE(logged("使用默认位置"));

  sys.home = home;
  fs::remove(install / "vantrel_iphone");
  // Taken after the client is removed, as the run must not put it back from the update.
  const auto without_client = installed();
  EXPECT_EQ(run(), updater::kExitFailed);
  EXPECT_EQ(messages().back(), "未找到可执行程序，退出更新...");
  EXPECT_EQ(sys.boxes_shown, 0);

  EXPECT_EQ(installed(), without_client);
  EXPECT_EQ(snapshot(update), pending);
  EXPECT_TRUE(sys.program_starts.empty());
}

// An unreadable list must not pass for a client that is not running, or files would be replaced
// under a live one.
TEST_F(UpdateRun, ProcessListThatCannotBeReadFailsTheRun) {
  sys.process_list_fails = true;
  // An elevated run shows no box, so the box expected below needs this.
  sys.elevated = false;
  EXPECT_EQ(run(), updater::kExitFailed);
  EXPECT_TRUE(logged("更新失败: /proc: 无法读取"));
  EXPECT_EQ(sys.boxes_shown, 1);
  EXPECT_TRUE(fs::exists(update));
}

TEST_F(UpdateRun, StartsTheCurrentClientWhenTheUpdateBringsItBesideTheEarlierOne) {
  // The installation now holds just the earlier name, and the copy adds vantrel_iphone next to it;
  // with both present the latter is started.
  fs::rename(install / "vantrel_iphone", install / "mirrova_iphone");
  EXPECT_EQ(run(), updater::kExitOk);
  EXPECT_TRUE(logged("检测到 mirrova_iphone"));
  EXPECT_TRUE(logged("检测到客户端和OEM，等待启动客户端..."));
  ASSERT_EQ(sys.program_starts.size(), 1u);
  EXPECT_EQ(sys.program_starts[0].first, install / "vantrel_iphone");
}

TEST_F(UpdateRun, EndsTheUpdatesProgramsThatRunFromTheInstallationOnly) {
  write_file(update / "tools" / "tethra", "new helper");
  fs::permissions(update / "tools" / "tethra", fs::perms(0755));
  // One name, three cases: 30 runs from the installation and is ended, 31 runs elsewhere, and the
  // last is the updater's own process. No client is listed, so the wait for it ends at once.
  sys.running = {
      {30, install / "tools" / "tethra"},
      {31, tmp.path() / "elsewhere" / "tethra"},
      {sys.pid, install / "tools" / "tethra"},
  };
  EXPECT_EQ(run(), updater::kExitOk);
  EXPECT_EQ(sys.terminated, std::vector<std::uint32_t>{30});
}

TEST_F(UpdateRun, ClientStartsInTheWorkingDirectoryUnlessThatIsTools) {
  // The name is compared with its letter case: "tools" gives its parent folder, while "Tools" is
  // used as it stands.
  for (const auto& [cwd, expected] : std::vector<std::pair<fs::path, fs::path>>{
           {install / "tools", install},
           {install / "Tools", install / "Tools"},
           {tmp.path() / "elsewhere", tmp.path() / "elsewhere"},
       }) {
    sys.cwd = cwd;
    // Starts add up in the double, so without this the second case would count two.
    sys.program_starts.clear();
    ASSERT_TRUE(updater::launch_client(sys, install / "vantrel_iphone"));
    ASSERT_EQ(sys.program_starts.size(), 1u);
    EXPECT_EQ(sys.program_starts[0].second, expected);
  }
}

}  // namespace
