// Child processes and the process list, with real processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/job.hpp"
#include "platform/ports.hpp"
#include "platform/process.hpp"
#include "support/support.hpp"
#include "utils/fatal.hpp"
#include "utils/sys_util.hpp"

using namespace vantrel_iphone_lib;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// A copy of a system program under another name, so that the process list shows that name.
fs::path program_named(const fs::path& dir, const std::string& name, const char* original) {
  fs::path p = dir / name;
  fs::copy_file(original, p);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Gone, or a zombie that nobody reaps (a container's first process may not).
bool process_gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat[close + 2] == 'Z');
}

// The state letter of the process's first thread, as /proc shows it; 0 when it has gone.
char first_thread_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// first-thread-ends started under `path`, once its first thread has ended and its second runs
// on. With `listening`, the second listens on a port it chose itself, stored there.
platform::ChildProcess start_first_thread_ends(const fs::path& path, const fs::path& ready, bool for_job,
                                               std::uint16_t* listening = nullptr) {
  platform::SpawnOptions options{.program = path.string(), .for_job = for_job};
  options.args = {ready.string()};
  if (listening) options.args.push_back("listen");
  auto child = platform::spawn(options);
  EXPECT_TRUE(child) << child.error().message;
  if (!child) return {};
  std::string said;
  EXPECT_TRUE(wait_until([&] {
    said = read_text(ready);
    return !said.empty() && first_thread_state(child->pid()) == 'Z';
  })) << "ready file: \"" << said << "\"";
  if (listening) {
    unsigned port = 0;
    EXPECT_EQ(std::sscanf(said.c_str(), "ready %u\n", &port), 1) << said;
    *listening = static_cast<std::uint16_t>(port);
  } else {
    EXPECT_EQ(said, "ready\n");
  }
  return std::move(*child);
}

}  // namespace

TEST(FindProgram, ProgramOnlyInTheWorkingDirectoryIsNotFound) {
  vantrel_test::TempDir dir;
  write_script(dir.path() / "only-here", "exit 0");
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  // Relative and empty PATH entries would mean the working directory: they are skipped.
  vantrel_test::ScopedEnv path("PATH", ":.:/usr/bin:/bin");
  auto found = platform::find_program("only-here");
  auto started = platform::spawn({.program = "only-here"});
  fs::current_path(cwd);
  ASSERT_FALSE(found);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "No such file or directory (os error 2)");
}

TEST(FindProgram, ExecutableFolderComesBeforePath) {
  vantrel_test::TempDir dir;
  auto exe_dir = platform::executable_dir();
  ASSERT_TRUE(exe_dir);
  if (::access(exe_dir->c_str(), W_OK) != 0) GTEST_SKIP() << "the test's own folder is read-only here";
  std::string name = "vantrel-probe-" + std::to_string(::getpid());
  write_script(*exe_dir / name, "exit 0");
  write_script(dir.path() / name, "exit 0");
  write_script(dir.path() / (name + "-path"), "exit 0");
  vantrel_test::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  auto in_exe_dir = platform::find_program(name);
  auto in_path = platform::find_program(name + "-path");
  fs::remove(*exe_dir / name);
  ASSERT_TRUE(in_exe_dir);
  EXPECT_EQ(*in_exe_dir, *exe_dir / name);
  ASSERT_TRUE(in_path);
  EXPECT_EQ(*in_path, dir.path() / (name + "-path"));
}

TEST(Spawn, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  std::vector<std::string> args = {"a b", "$HOME", "x|y", "'q'", "`id`", ""};
  platform::SpawnOptions options{.program = "printf", .capture_stdout = true};
  options.args = {"[%s]\n"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto child = platform::spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(child->read_output(), "[a b]\n[$HOME]\n[x|y]\n['q']\n[`id`]\n[]\n");
  EXPECT_EQ(child->wait(), 0);
}

TEST(Spawn, ChildInheritsNoDescriptorButTheStandardThree) {
  int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 50);  // not close-on-exec
  ASSERT_GE(leaked, 50);
  auto child = platform::spawn({.program = "ls", .args = {"-1", "/proc/self/fd"}, .capture_stdout = true});
  ASSERT_TRUE(child);
  std::string fds = child->read_output();
  child->wait();
  ::close(leaked);
  // ls itself holds the folder it reads open as descriptor 3.
  EXPECT_EQ(fds, "0\n1\n2\n3\n");
}

TEST(Spawn, ExitStatusAndSignal) {
  auto ok = platform::spawn({.program = "sh", .args = {"-c", "exit 3"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->wait(), 3);
  EXPECT_EQ(ok->wait(), 3);
  EXPECT_FALSE(ok->running());

  auto sleeper = platform::spawn({.program = "sleep", .args = {"60"}});
  ASSERT_TRUE(sleeper);
  EXPECT_TRUE(sleeper->running());
  EXPECT_FALSE(sleeper->wait_for(50ms));
  ASSERT_TRUE(sleeper->signal(SIGKILL));
  EXPECT_EQ(sleeper->wait(), 128 + SIGKILL);
  EXPECT_TRUE(sleeper->signal(SIGKILL));  // reaped: nothing is sent to anybody
}

TEST(KillOnCloseJob, EndAllReachesWhatAMemberStarted) {
  vantrel_test::TempDir dir;
  fs::path report = dir.path() / "pid";
  auto job = platform::KillOnCloseJob::create();
  ASSERT_TRUE(job);
  auto member = platform::spawn(
      {.program = "sh", .args = {"-c", "sleep 60 & echo $! > " + report.string() + "; wait"}, .for_job = true});
  ASSERT_TRUE(member);
  ASSERT_TRUE((*job)->assign(*member));
  ASSERT_TRUE(wait_until([&] { return read_text(report).ends_with("\n"); }));
  pid_t grandchild = std::stoi(read_text(report));
  (*job)->end_all();
  EXPECT_EQ(member->wait(), 128 + SIGKILL);
  EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }, 1s));

  auto outsider = platform::spawn({.program = "sleep", .args = {"60"}});
  ASSERT_TRUE(outsider);
  EXPECT_FALSE((*job)->assign(*outsider));
  outsider->signal(SIGKILL);
  outsider->wait();
}

// Members hold their ports until their last thread has ended, and the first may end long before
// (here it has ended before the job ends them): a program started again right after end_all
// finds the ports free.
TEST(KillOnCloseJob, EndAllReturnsOnceMembersHaveLetGoOfTheirPorts) {
  vantrel_test::TempDir dir;
  auto job = platform::KillOnCloseJob::create();
  ASSERT_TRUE(job);
  std::uint16_t port = 0;
  auto member = start_first_thread_ends(FIRST_THREAD_ENDS, dir.path() / "ready", true, &port);
  ASSERT_TRUE(member);
  ASSERT_NE(port, 0);
  ASSERT_TRUE((*job)->assign(member));
  ASSERT_FALSE(platform::is_port_free(port));
  (*job)->end_all();
  EXPECT_TRUE(platform::is_port_free(port));
  EXPECT_FALSE(member.running());  // ended every thread, not reaped
  EXPECT_EQ(member.wait(), 128 + SIGKILL);
}

TEST(ProcessList, ExactNamesOnlyAndZombiesIgnored) {
  vantrel_test::TempDir dir;
  // At most 15 bytes: the kernel's own copy of the name is then whole, even for a zombie.
  std::string name = "vt" + std::to_string(::getpid()) + ".exe";
  program_named(dir.path(), name + "2", "/bin/sleep");
  program_named(dir.path(), "x" + name, "/bin/sleep");
  program_named(dir.path(), "VT" + std::to_string(::getpid()) + ".EXE", "/bin/sleep");
  program_named(dir.path(), name, "/bin/sleep");
  fs::path zombie_exe = dir.path() / "zombie" / name;
  fs::create_directories(zombie_exe.parent_path());
  program_named(zombie_exe.parent_path(), name, "/bin/true");

  std::vector<platform::ChildProcess> near_misses;
  for (const auto& n : {name + "2", "x" + name, "VT" + std::to_string(::getpid()) + ".EXE"}) {
    auto c = platform::spawn({.program = (dir.path() / n).string(), .args = {"60"}});
    ASSERT_TRUE(c);
    near_misses.push_back(std::move(*c));
  }
  auto zombie = platform::spawn({.program = zombie_exe.string()});
  ASSERT_TRUE(zombie);
  ASSERT_TRUE(wait_until([&] { return !zombie->running(); }));  // ended, not reaped

  EXPECT_EQ(platform::is_process_running(name), false);
  EXPECT_FALSE(utils::sys_util::is_process_running(name));
  EXPECT_EQ(platform::find_processes(name)->size(), 0u);

  auto live = platform::spawn({.program = (dir.path() / name).string(), .args = {"60"}});
  ASSERT_TRUE(live);
  EXPECT_EQ(platform::is_process_running(name), true);
  auto found = platform::find_processes(name);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<pid_t>{live->pid()});

  // A process id that no longer carries the expected name is left alone.
  EXPECT_FALSE(platform::kill_process(near_misses[0].pid(), name));
  EXPECT_TRUE(near_misses[0].running());

  EXPECT_EQ(platform::kill_processes_by_name(name), 1u);
  EXPECT_EQ(live->wait(), 128 + SIGKILL);
  for (auto& c : near_misses) EXPECT_TRUE(c.running());
  for (auto& c : near_misses) {
    c.signal(SIGKILL);
    c.wait();
  }
  zombie->wait();
}

TEST(ProcessList, NamesLongerThanTheKernelKeepsAreWhole) {
  vantrel_test::TempDir dir;
  std::string name = "vantrel_iphone_" + std::to_string(::getpid()) + ".exe";
  program_named(dir.path(), name, "/bin/sleep");
  auto child = platform::spawn({.program = (dir.path() / name).string(), .args = {"60"}});
  ASSERT_TRUE(child);
  EXPECT_EQ(platform::is_process_running(name), true);
  EXPECT_EQ(platform::is_process_running(name.substr(0, 15)), false);
  child->signal(SIGKILL);
  child->wait();
}

// A process whose first thread has ended while another runs on (a helper being ended, or one that
// ended its main thread) still runs and holds what it held: it is listed as running under its
// executable's whole name, and it can be ended by name.
TEST(ProcessList, ProcessWhoseFirstThreadEndedRunsOn) {
  vantrel_test::TempDir dir;
  // Longer than the kernel's 15 bytes, and the first thread no longer shows the command line.
  std::string name = "first_thread_ended_" + std::to_string(::getpid()) + ".exe";
  fs::path program = program_named(dir.path(), name, FIRST_THREAD_ENDS);
  auto child = start_first_thread_ends(program, dir.path() / "ready", false);
  ASSERT_TRUE(child);

  EXPECT_EQ(platform::is_process_running(name), true);
  EXPECT_TRUE(utils::sys_util::is_process_running(name));
  auto found = platform::find_processes(name);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<pid_t>{child.pid()});
  auto list = platform::list_processes();
  ASSERT_TRUE(list);
  auto entry = std::find_if(list->begin(), list->end(), [&](const auto& p) { return p.pid == child.pid(); });
  ASSERT_NE(entry, list->end());
  EXPECT_TRUE(entry->running()) << entry->state;
  EXPECT_EQ(entry->exe, program);
  EXPECT_EQ(entry->group, ::getpgrp());

  EXPECT_EQ(platform::kill_processes_by_name(name), 1u);
  EXPECT_EQ(child.wait_for(10s).value_or(-1), 128 + SIGKILL);
  EXPECT_EQ(platform::is_process_running(name), false);
  if (child.running()) child.signal(SIGKILL);
  child.wait();
}
