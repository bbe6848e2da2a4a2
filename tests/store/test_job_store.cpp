// The job store with real child processes.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "store/job.hpp"
#include "support/async.hpp"
#include "support/support.hpp"
#include "utils/runtime.hpp"

using namespace vantrel_iphone_lib;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using store::job::JobSpec;
using vantrel_test::eventually;

namespace {

// The store is process-wide, so it runs on the program's runtime; names differ per test.
struct JobStore : ::testing::Test {
  vantrel_test::TempDir dir;
  std::string program;  // a copy of sleep under a name no other process has

  // Starts the runtime once for the suite, before any test sends a request to the store.
  static void SetUpTestSuite() { runtime::program().start(2); }

  void SetUp() override {
    // The process id keeps runs side by side apart, and the test name keeps the tests of one run
    // apart.
    program = "job" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Linux keeps at most 15 characters of a process name, so a longer file name could not be
    // matched in full. With process id 12345 the first test gets "job12345-StartT"; the part left
    // of the test name must still differ between tests.
    program = program.substr(0, 15);
    fs::copy_file("/bin/sleep", dir.path() / program);
  }
  std::string path() const { return (dir.path() / program).string(); }

  // Two levels of failure: an empty optional means the store gave no answer, while a failed Result
  // inside it means the start itself failed.
  std::optional<Result<void>> start(JobSpec spec) {
    return vantrel_test::run_blocking(runtime::program().executor(), store::job::start(std::move(spec)));
  }
  std::optional<Result<void>> stop(std::string name) {
    return vantrel_test::run_blocking(runtime::program().executor(), store::job::stop(std::move(name)));
  }
  // Counts by the program's bare name, which just this test's jobs carry. A failed lookup counts
  // as 0.
  std::size_t running() const { return platform::find_processes(program).value_or(std::vector<pid_t>{}).size(); }
};

// A file that does not exist yet reads as an empty string, so a caller can poll for it.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gone, or a zombie that nobody reaps (a container's first process may not).
bool process_gone(pid_t pid) {
  // The file is missing once the process has been reaped, which leaves the string empty.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The state letter stands two places after the bracket that closes the name, as in "42 (sleep) Z
  // 1". The search runs from the end because the name may hold brackets itself.
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat[close + 2] == 'Z');
}

}  // namespace

// A second start under a name in use succeeds without a new process. Stop removes the entry, so
// stopping again is an error that names the job.
TEST_F(JobStore, StartTwiceGivesOneProcessAndStopEndsIt) {
  std::string name = "twice-" + std::to_string(::getpid());
  auto first = start({name, path(), {"60"}});
  ASSERT_TRUE(first && *first) << (first ? first->error().message : "no answer");
  auto second = start({name, path(), {"60"}});
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(running(), 1u);

  auto stopped = stop(name);
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_EQ(running(), 0u);  // the store waited for the end
  auto again = stop(name);
  ASSERT_TRUE(again);
  ASSERT_FALSE(*again);
  EXPECT_EQ(again->error().message, "jobs not found: " + name);
}

// A failed start must leave no entry behind; otherwise the later start under the same name would
// succeed without running anything.
TEST_F(JobStore, MissingProgramIsReportedAndALaterStartTriesAgain) {
  std::string name = "missing-" + std::to_string(::getpid());
  auto missing = start({name, "no-such-program-" + std::to_string(::getpid()), {}});
  ASSERT_TRUE(missing);
  ASSERT_FALSE(*missing);
  EXPECT_EQ(missing->error().message, "spawn iproxy failed: No such file or directory (os error 2)");

  auto later = start({name, path(), {"60"}});
  ASSERT_TRUE(later && *later);
  EXPECT_EQ(running(), 1u);
  // A missing answer is turned into a failed Result here, so one assertion covers both kinds of
  // failure.
  ASSERT_TRUE(stop(name).value_or(fail("no answer")));
}

TEST_F(JobStore, ProcessThatEndedByItselfKeepsItsEntryUntilStop) {
  std::string name = "ended-" + std::to_string(::getpid());
  // "sleep 0" ends at once, and nobody has asked the store to stop it.
  ASSERT_TRUE(start({name, path(), {"0"}}).value_or(fail("no answer")));
  ASSERT_TRUE(eventually([&] { return running() == 0; }));
  // Still kept: a Start under the name does nothing until a Stop.
  ASSERT_TRUE(start({name, path(), {"60"}}).value_or(fail("no answer")));
  // The start above reported success although nothing runs: the kept entry decides, not the state
  // of the process.
  EXPECT_EQ(running(), 0u);
  ASSERT_TRUE(stop(name).value_or(fail("no answer")));
  ASSERT_TRUE(start({name, path(), {"60"}}).value_or(fail("no answer")));
  EXPECT_EQ(running(), 1u);
  ASSERT_TRUE(stop(name).value_or(fail("no answer")));
}

// The job is started by a separate host program, because its owner has to die. SIGKILL gives the
// host no chance to clean up, so the job must end without the host's help.
TEST_F(JobStore, ChildEndsWhenTheProgramIsKilled) {
  fs::path report = dir.path() / "pid";
  auto host = platform::spawn({.program = vantrel_test::built_program("tests/job_store_host").string(),
                               .args = {path(), report.string()}});
  ASSERT_TRUE(host);
  // The newline is written after the number, so seeing it means that the whole process id is in
  // the file and not just its first digits.
  ASSERT_TRUE(eventually([&] { return read_text(report).ends_with("\n"); }, 30s));
  pid_t member = std::stoi(read_text(report));
  // Shows that the job was alive before the kill; without this, a job that had ended early would
  // pass the last check.
  ASSERT_FALSE(process_gone(member));
  ASSERT_TRUE(host->signal(SIGKILL));
  // Reaps the host and makes sure it is dead before its job is looked at.
  host->wait();
  EXPECT_TRUE(eventually([&] { return process_gone(member); }));
}
