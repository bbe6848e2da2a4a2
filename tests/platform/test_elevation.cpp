// The elevated start, through a stand-in for pkexec placed first on PATH.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/elevation.hpp"
#include "support/async.hpp"
#include "support/support.hpp"
#include "utils/os_helpers.hpp"

using namespace vantrel_iphone_lib;
namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of its statement, so the script is complete and no longer
// open for writing when it is run; Linux refuses to execute a file that is open for writing.
// Without the execute bit it could not be started by name.
void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The order of the members matters: path is built from dir, so dir must come first.
struct Elevation : ::testing::Test {
  vantrel_test::TempDir dir;
  vantrel_test::ScopedEnv path{"PATH", dir.path().string() + ":/usr/bin:/bin"};
};

}  // namespace

TEST(IsElevated, MeansTheEffectiveUserIsRoot) { EXPECT_EQ(platform::is_elevated(), ::geteuid() == 0); }

TEST_F(Elevation, ProgramStartsThroughPkexecWithTheDisplayVariables) {
  vantrel_test::ScopedEnv display("DISPLAY", ":77");
  // Unset, not empty: the probe's ${WAYLAND_DISPLAY-unset} prints "unset" only for a variable that
  // does not exist.
  vantrel_test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  vantrel_test::ScopedEnv own("VANTREL_LOG", "debug");
  fs::path work = dir.path() / "work dir";
  fs::create_directories(work);
  // The working directory belongs to the whole process, so it is put back before the first ASSERT
  // can leave the test early.
  auto previous = fs::current_path();
  fs::current_path(work);
  // pkexec runs what it is given in the home folder with an environment of its own; the program
  // reports what reached it and stays a moment.
  write_script(dir.path() / "pkexec", "cd / && exec /usr/bin/env -i \"$@\"");
  fs::path report = dir.path() / "report";
  // The report is built under a .tmp name and renamed, so once it exists it holds both lines.
  write_script(dir.path() / "elevated-probe",
               "echo \"display=$DISPLAY wayland=${WAYLAND_DISPLAY-unset} args=$*\" > " + report.string() +
                   ".tmp; echo \"log=$VANTREL_LOG pwd=$(pwd)\" >> " + report.string() + ".tmp; mv " +
                   report.string() + ".tmp " + report.string() + "; sleep 2");
  auto started = platform::start_elevated(dir.path() / "elevated-probe", {"a b"});
  fs::current_path(previous);
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(vantrel_test::eventually([&] { return fs::exists(report); }));
  EXPECT_EQ(read_text(report),
            "display=:77 wayland=unset args=a b\nlog=debug pwd=" + work.string() + "\n");
}

TEST_F(Elevation, DeclinedPromptGivesPkexecStatus) {
  write_script(dir.path() / "pkexec", "exit 126");
  auto started = platform::start_elevated("/bin/true");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, 126);

  ::testing::internal::CaptureStderr();
  utils::relaunch_elevated();  // returns on failure
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to elevate privileges: 126\n");
}

TEST_F(Elevation, MissingPkexecOrUnsafePathFails) {
  vantrel_test::ScopedEnv only_here("PATH", dir.path().string());
  // With env still on PATH, pkexec is what the search lacks.
  fs::create_symlink("/usr/bin/env", dir.path() / "env");
  auto started = platform::start_elevated("/bin/true");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, 2);
  EXPECT_FALSE(platform::start_elevated("/opt/a=b/program"));
  EXPECT_FALSE(platform::start_elevated("relative/program"));
}

TEST_F(Elevation, SuccessfulRelaunchEndsTheProcessWithZero) {
  write_script(dir.path() / "pkexec", "exit 0");
  // The fast style forks without running the test program afresh, so the child keeps this
  // fixture's PATH and script.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(utils::relaunch_elevated(), ::testing::ExitedWithCode(0), "");
}
