// The protected password store against a real Secret Service: a private session bus of the test's
// own (no service activation, so nothing outside the test is started or touched) with
// gnome-keyring-daemon unlocked on it, and the same calls once that service has gone.
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/secret_store.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"

using namespace vantrel_iphone_lib;
namespace secrets = platform::secret_store;
namespace fs = std::filesystem;

namespace {

// A bus that only carries what the test starts on it: no service directories, so a missing
// Secret Service is missing rather than activated.
void write_bus_config(const fs::path& file, const fs::path& socket) {
  std::ofstream(file) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=)"
                      << socket.string() << R"(</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
)";
}

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

TEST(SecretStore, KeepsReadsReplacesAndForgetsPerBrandAndAccountThenFailsSoftlyWithoutTheService) {
  vantrel_test::TempDir dir;
  auto run = dir.path() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  auto socket = dir.path() / "bus";
  write_bus_config(dir.path() / "bus.conf", socket);
  vantrel_test::ScopedEnv home("HOME", dir.path().string());
  vantrel_test::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
  vantrel_test::ScopedEnv runtime("XDG_RUNTIME_DIR", run.string());
  vantrel_test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());

  vantrel_test::ChildProcess daemon(
      {"/usr/bin/dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + (dir.path() / "bus.conf").string()});
  ASSERT_NE(daemon.line(), "");
  // The keyring is created and unlocked with the password given on its standard input; the shell
  // execs the daemon, so that the child the test ends is the daemon itself.
  std::ofstream(dir.path() / "unlock") << "test-unlock";
  auto keyring = std::make_unique<vantrel_test::ChildProcess>(std::vector<std::string>{
      "/bin/sh", "-c", "exec gnome-keyring-daemon --foreground --unlock --components=secrets < \"$0\"",
      (dir.path() / "unlock").string()});
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir.path() / "data" / "keyrings" / "login.keyring"); }));

  // Nothing kept yet: the empty text, not a failure.
  auto none = secrets::read("B1", "a@b.c");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, "");

  const std::string awkward = "pä ss\"word@@\n\\";
  ASSERT_TRUE(secrets::remember("B1", "a@b.c", awkward));
  ASSERT_TRUE(secrets::remember("B1", "x@y.z", "other-1"));
  ASSERT_TRUE(secrets::remember("B2", "a@b.c", "brand-two"));
  EXPECT_EQ(secrets::read("B1", "a@b.c").value_or("?"), awkward);
  EXPECT_EQ(secrets::read("B1", "x@y.z").value_or("?"), "other-1");
  EXPECT_EQ(secrets::read("B2", "a@b.c").value_or("?"), "brand-two");

  ASSERT_TRUE(secrets::remember("B1", "a@b.c", "replaced"));
  EXPECT_EQ(secrets::read("B1", "a@b.c").value_or("?"), "replaced");

  ASSERT_TRUE(secrets::forget("B1", "a@b.c"));
  EXPECT_EQ(secrets::read("B1", "a@b.c").value_or("?"), "");
  EXPECT_EQ(secrets::read("B2", "a@b.c").value_or("?"), "brand-two");
  EXPECT_TRUE(secrets::forget("B1", "a@b.c"));  // forgetting twice is no failure

  // No file of ours holds the clear text: only the keyring's own (encrypted) files were written.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find("brand-two"), std::string::npos) << entry.path();
  }

  // The service goes away: remembering keeps nothing and reading fails (the command answers the
  // empty text for it), with no keyring activated in its place.
  keyring.reset();
  EXPECT_FALSE(secrets::remember("B1", "a@b.c", "lost"));
  EXPECT_FALSE(secrets::read("B1", "x@y.z"));
  EXPECT_FALSE(secrets::forget("B1", "x@y.z"));
}
