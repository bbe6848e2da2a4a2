// The updater program end to end, in temporary folders: a fake installation with the real
// updater in its "tools" folder, a fake update folder in a fake profile folder, and a stand-in
// main program (this test program under the client's name) that the updater waits for, ends when
// it outstays its time, and starts again.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "update_fixtures.hpp"

extern char** environ;

using namespace update_test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStandinLog = "VANTREL_TEST_STANDIN_LOG";
constexpr const char* kStandinLinger = "VANTREL_TEST_STANDIN_LINGER_S";
constexpr const char* kStandinRelease = "VANTREL_TEST_STANDIN_RELEASE";

// Started with the stand-in variables, this program plays the main program: it notes where it
// was started, stays as long as it is told or until the release file appears, and ends before
// any test runs.
[[maybe_unused]] const bool kIsStandin = [] {
  const char* log = std::getenv(kStandinLog);
  if (!log) return false;
  std::error_code ec;
  std::ofstream(log, std::ios::app) << "started in " << fs::current_path(ec).string() << "\n";
  if (const char* linger = std::getenv(kStandinLinger)) {
    const char* release = std::getenv(kStandinRelease);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(linger));
    while (std::chrono::steady_clock::now() < end && !(release && fs::exists(release, ec)))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::_Exit(0);
}();

// Starts a program in a working directory, with the test's environment less the display (no box
// may wait for a click) and with the given variables set. The program gets no arguments unless
// it is a wrapper that is given the command to run.
pid_t start(const fs::path& program, const fs::path& cwd, const std::vector<std::string>& vars,
            const fs::path* stderr_file = nullptr, std::vector<std::string> wrapper = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("HOME=") ||
        v.starts_with("VANTREL_TEST_"))
      continue;
    env.emplace_back(v);
  }
  env.insert(env.end(), vars.begin(), vars.end());
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  wrapper.push_back(program.string());
  std::vector<char*> argv;
  for (auto& a : wrapper) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  if (stderr_file)
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << program;
  return pid;
}

// Waits for a process to end (a generous limit only guards against a hang) and gives its status.
int wait_for(pid_t pid) {
  for (int i = 0; i < 1200; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ADD_FAILURE() << "process " << pid << " did not end";
  return -1;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 600; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// A fake installation with the real updater in "tools", a profile folder with an unpacked update,
// and the stand-in client in both.
struct Scene {
  vantrel_test::TempDir tmp;
  fs::path install = tmp.path() / "install";
  fs::path tools = install / "tools";
  fs::path home = tmp.path() / "home";
  fs::path update = home / ".iphoneUpdateFiles";
  fs::path standin_log = tmp.path() / "standin.log";
  fs::path log_file = tools / "iphone_updater.log";

  Scene() {
    fs::create_directories(tools);
    fs::create_directories(update / "data");
    fs::copy_file(vantrel_test::built_program("updater/updater"), tools / "updater");
    const fs::path self = fs::read_symlink("/proc/self/exe");
    fs::copy_file(self, install / "vantrel_iphone");
    fs::copy_file(self, update / "vantrel_iphone");
    write_file(install / "data" / "readme.txt", "version 1");
    write_file(update / "data" / "readme.txt", "version 2");
    write_file(update / "data" / "added.txt", "new in version 2");
  }

  // Variables for a stand-in that stays `linger_seconds`, or until `release` appears.
  std::vector<std::string> standin_vars(int linger_seconds = 0, const fs::path* release = nullptr) {
    std::vector<std::string> vars = {std::string(kStandinLog) + "=" + standin_log.string()};
    if (linger_seconds) vars.push_back(std::string(kStandinLinger) + "=" + std::to_string(linger_seconds));
    if (release) vars.push_back(std::string(kStandinRelease) + "=" + release->string());
    return vars;
  }

  // Starts the updater as the main program starts it: no arguments, here from "tools".
  pid_t start_updater(const fs::path& cwd, const fs::path* stderr_file = nullptr,
                      std::vector<std::string> wrapper = {}) {
    auto vars = standin_vars();
    vars.push_back("HOME=" + home.string());
    return start(tools / "updater", cwd, vars, stderr_file, std::move(wrapper));
  }
  int run_updater(const fs::path& cwd, const fs::path* stderr_file = nullptr,
                  std::vector<std::string> wrapper = {}) {
    return exit_code(wait_for(start_updater(cwd, stderr_file, std::move(wrapper))));
  }

  std::map<std::string, std::string> installed() {
    auto tree = snapshot(install);
    tree.erase("tools/iphone_updater.log");
    return tree;
  }
};

TEST(UpdaterProgram, UpdateWaitsForTheClientCopiesEverythingAndStartsItAgain) {
  Scene s;
  const fs::path release = s.tmp.path() / "release-the-client";
  const pid_t client = start(s.install / "vantrel_iphone", s.install, s.standin_vars(120, &release));
  ASSERT_TRUE(eventually([&] { return read_lines(s.standin_log).size() == 1; }));

  // The client stays until the updater has found it, then ends by itself while it is waited for.
  const pid_t updater = s.start_updater(s.tools);
  const std::string found = "[INFO] [updater] 客户端 vantrel_iphone 正在运行 PID: " + std::to_string(client);
  EXPECT_TRUE(eventually([&] { return has_line_containing(read_lines(s.log_file), found); }));
  write_file(release, "");
  EXPECT_EQ(exit_code(wait_for(updater)), 0);
  EXPECT_EQ(exit_code(wait_for(client)), 0);  // it ended by itself

  EXPECT_EQ(read_file(s.install / "data" / "readme.txt"), "version 2");
  EXPECT_EQ(read_file(s.install / "data" / "added.txt"), "new in version 2");
  EXPECT_FALSE(fs::exists(s.update));
  ASSERT_TRUE(eventually([&] { return read_lines(s.standin_log).size() == 2; }));
  EXPECT_EQ(read_lines(s.standin_log)[1], "started in " + s.install.string());

  const auto lines = read_lines(s.log_file);
  ASSERT_FALSE(lines.empty());
  const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(INFO|WARN|ERROR)\] \[updater\] .+)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, form)) << line;
  EXPECT_TRUE(lines.front().ends_with("[INFO] [updater] [系统启动] 更新程序启动 =====>"));
  EXPECT_TRUE(has_line_containing(lines, found));
  EXPECT_TRUE(lines.back().ends_with("[INFO] [updater] [系统完成] 更新完成"));
}

TEST(UpdaterProgram, ClientThatOutstaysIsEndedAndTheSameNameElsewhereIsLeftAlone) {
  Scene s;
  fs::create_directories(s.tmp.path() / "elsewhere");
  fs::copy_file(s.install / "vantrel_iphone", s.tmp.path() / "elsewhere" / "vantrel_iphone");
  const pid_t client = start(s.install / "vantrel_iphone", s.install, s.standin_vars(120));
  const pid_t stranger = start(s.tmp.path() / "elsewhere" / "vantrel_iphone", s.tmp.path(), s.standin_vars(120));
  ASSERT_TRUE(eventually([&] { return read_lines(s.standin_log).size() == 2; }));

  EXPECT_EQ(s.run_updater(s.tools), 0);

  const int status = wait_for(client);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  int stranger_status = 0;
  EXPECT_EQ(::waitpid(stranger, &stranger_status, WNOHANG), 0) << "the other program was ended";
  ::kill(stranger, SIGKILL);
  wait_for(stranger);

  const auto lines = read_lines(s.log_file);
  EXPECT_TRUE(has_line_containing(lines, "等待客户端退出超时，尝试强制关闭 ..."));
  EXPECT_TRUE(has_line_containing(lines, "成功终止 vantrel_iphone (PID: " + std::to_string(client) + ")"));
  EXPECT_EQ(read_file(s.install / "data" / "readme.txt"), "version 2");
  ASSERT_TRUE(eventually([&] { return read_lines(s.standin_log).size() == 3; }));
  EXPECT_EQ(read_lines(s.standin_log)[2], "started in " + s.install.string());
}

TEST(UpdaterProgram, FailuresEndWithTheirExitCodeAndLeaveEverythingInPlace) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> arrange;
    int exit_code;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"no update folder", [](Scene& t) { fs::remove_all(t.update); }, 1,
       "[ERROR] [updater] 更新目录不存在，退出更新程序"},
      {"no client in the installation",
       [](Scene& t) { fs::remove(t.install / "vantrel_iphone"); }, 1,
       "[ERROR] [updater] 未找到可执行程序，退出更新..."},
      {"a file that cannot be written",
       [](Scene& t) {
         // Named to come last, after every other file has been put in place.
         write_file(t.update / "data" / "zz.txt", "new");
         write_file(t.install / "data" / "zz.txt" / "x", "a folder in the way");
       },
       1, "[INFO] [updater] 更新失败: " },
      {"a link in the update",
       [](Scene& t) { fs::create_symlink("/etc/passwd", t.update / "data" / "passwd"); }, 1,
       "[INFO] [updater] 更新失败: 拒绝更新符号链接: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene t;
    c.arrange(t);
    const auto installed_before = t.installed();
    const bool had_update = fs::exists(t.update);

    EXPECT_EQ(t.run_updater(t.tools), c.exit_code);
    EXPECT_TRUE(has_line_containing(read_lines(t.log_file), c.logged));
    EXPECT_EQ(t.installed(), installed_before);
    EXPECT_EQ(fs::exists(t.update), had_update);
    EXPECT_FALSE(fs::exists(t.standin_log)) << "no client may be started";
  }
}

TEST(UpdaterProgram, WithoutAdministratorRightsAFailedCopyAsksForThemAndEndsWith1) {
  // As root the updater runs as "nobody"; as an ordinary user it runs as that user. Either way
  // it may not write into the installation.
  Scene s;
  std::vector<std::string> as_user;
  if (::geteuid() == 0) as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  if (!as_user.empty() && !fs::exists(as_user[0])) GTEST_SKIP() << "no setpriv";
  fs::permissions(s.tmp.path(), fs::perms(0755));
  const fs::path cwd = s.tmp.path() / "cwd";
  fs::create_directories(cwd);
  fs::permissions(cwd, fs::perms(0777));
  fs::permissions(s.install / "data", fs::perms(0555));
  const auto installed_before = s.installed();
  const fs::path err = s.tmp.path() / "stderr.txt";

  EXPECT_EQ(s.run_updater(cwd, &err, as_user), 1);

  // The box has no display to appear on: its text goes to standard error, answered with OK,
  // and the elevated copy cannot be started here (no polkit).
  EXPECT_NE(read_file(err).find("需要管理员权限: 更新操作需要管理员权限才能完成。"), std::string::npos)
      << read_file(err);
  const auto lines = read_lines(cwd / "iphone_updater.log");
  EXPECT_TRUE(has_line_containing(lines, "[INFO] [updater] 更新失败: "));
  EXPECT_TRUE(has_line_containing(lines, "[INFO] [updater] 以管理员身份重新启动: " + (s.tools / "updater").string()));
  EXPECT_TRUE(has_line_containing(lines, "[ERROR] [updater] 退出更新..."));
  EXPECT_EQ(s.installed(), installed_before);
  fs::permissions(s.install / "data", fs::perms(0755));
  EXPECT_TRUE(fs::exists(s.update / "data" / "added.txt"));
}

TEST(UpdaterProgram, NoLogFileEndsWith101) {
  Scene s;
  const fs::path cwd = s.tmp.path() / "cwd";
  fs::create_directories(cwd / "iphone_updater.log");
  const fs::path err = s.tmp.path() / "stderr.txt";
  EXPECT_EQ(s.run_updater(cwd, &err), 101);
  EXPECT_TRUE(read_file(err).starts_with("无法创建日志文件")) << read_file(err);
  EXPECT_EQ(read_file(s.install / "data" / "readme.txt"), "version 1");
}

}  // namespace
