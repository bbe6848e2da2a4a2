// The self-update of a real installation, end to end: service-sim offers a newer package, the
// running program fetches and unpacks it, tells its page, hands over to the real updater when the
// page asks, and the updater installs the package and starts the new program, which then finds
// nothing newer.
//
// The hand-over ends every device helper by its name; the program runs in a process namespace of
// its own so that the helpers of other tests on this machine are out of its reach.
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/update_app.hpp"
#include "page_client.hpp"
#include "platform/file_version.hpp"
#include "program_fixture.hpp"
#include "support/child_process.hpp"
#include "utils/crypto.hpp"

namespace {

using namespace vantrel_test;
namespace platform = vantrel_iphone_lib::platform;
using nlohmann::json;

json sim_command(std::uint16_t port, const json& command) {
  return json::parse(control_line(port, command.dump()), nullptr, false);
}

// Processes whose executable is `program` (one replaced while it runs included).
std::vector<pid_t> running(const fs::path& program) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto exe = fs::read_symlink(entry.path() / "exe", ec).string();
    if (ec) continue;
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    if (exe == program.string()) pids.push_back(std::stoi(name));
  }
  return pids;
}

// The page address of the last start logged.
std::optional<PageAddress> last_logged_page(const std::string& log) {
  auto at = log.rfind("the page is at ");
  return at == std::string::npos ? std::nullopt : logged_page(log.substr(at));
}

std::string bytes_of(const platform::FixedFileVersion& v) {
  auto b = platform::file_version_bytes(v);
  return {b.begin(), b.end()};
}

TEST(ProgramUpdate, ANewerPackageIsFetchedInstalledByTheUpdaterAndTheNewProgramRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "the hand-over starts the updater without a prompt only as root";
  if (std::system("/usr/bin/unshare --pid --fork --mount-proc --kill-child /bin/true") != 0)
    GTEST_SKIP() << "needs a process namespace (unshare)";

  HelperNameLock lock;
  Installation install;
  install.env["VANTREL_FACE"] = "browser";
  install.env["DISPLAY"] = std::nullopt;
  install.env["WAYLAND_DISPLAY"] = std::nullopt;
  const fs::path folder = install.folder();
  const fs::path program = folder / "vantrel_iphone";
  fs::create_directories(folder / "tools");
  Installation::place(built_program("updater/updater"), folder / "tools" / "updater");
  const fs::path update_folder = fs::path(*install.env.at("HOME")) / ".iphoneUpdateFiles";

  ChildProcess sim({built_program("tools/service-sim/service-sim").string(), "--write-settings",
                    (folder / "services.toml").string()});
  const std::string ready = sim.line();
  const auto control_at = ready.find("control 127.0.0.1:");
  ASSERT_NE(control_at, std::string::npos) << ready;
  const auto control = static_cast<std::uint16_t>(std::stoi(ready.substr(control_at + 18)));
  for (std::string line = sim.line(); line.find("wrote") == std::string::npos; line = sim.line())
    ASSERT_FALSE(line.empty()) << "service-sim wrote no settings";

  // The package: this very program, its file version raised to 3.5.60.0, and a new document.
  std::string newer = read_file(program);
  const auto at = newer.find(bytes_of(platform::make_file_version(3, 5, 59, 0)));
  ASSERT_NE(at, std::string::npos) << "the program carries no file version";
  newer.replace(at, 12, bytes_of(platform::make_file_version(3, 5, 60, 0)));
  auto archive = sim_command(
      control, {{"cmd", "archive"},
                {"name", "vantrel-3.5.60.zip"},
                {"entries", json::array({{{"name", "vantrel_iphone"},
                                          {"data_hex", vantrel_iphone_lib::utils::crypto::hex_encode(newer)},
                                          {"mode", 0755}},
                                         {{"name", "docs/"}, {"kind", "directory"}},
                                         {{"name", "docs/whats-new.txt"}, {"data", "3.5.60"}}})}});
  ASSERT_EQ(archive["ok"], true) << archive.dump();
  ASSERT_EQ(sim_command(control, {{"cmd", "set_update"},
                                  {"down_load_url", archive["url"]},
                                  {"update_app", true},
                                  {"forced_update", false},
                                  {"version", "3.5.60"}})["ok"],
            true);

  vantrel_iphone_lib::runtime::ThreadPoolContext pool;
  pool.start(2);
  struct Stop {
    vantrel_iphone_lib::runtime::ThreadPoolContext& p;
    ~Stop() { p.stop(); }
  } stop{pool};

  // The namespace's first process stays while the program is replaced; killing the namespace
  // (at the end of the test) ends everything in it.
  auto run = install.start("run", {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "/bin/sh",
                                   "-c", "\"$0\" & while :; do sleep 1; done"});
  ASSERT_TRUE(eventually([&] { return last_logged_page(install.log()).has_value(); }, 120s))
      << run.standard_error() << install.log();
  std::optional<PageClient> page;
  page.emplace(pool, *last_logged_page(install.log()));
  ASSERT_TRUE(*page);
  auto offered = page->next_event("check_update", 90s);
  ASSERT_TRUE(offered) << install.log();
  EXPECT_EQ(*offered, json({{"is_update", true}, {"is_forced_update", false}}));
  EXPECT_EQ(vantrel_iphone_lib::api::update_app::read_file_version(update_folder / "vantrel_iphone"), "3.5.60");
  EXPECT_EQ(read_file(update_folder / "docs" / "whats-new.txt"), "3.5.60");

  const auto first = *last_logged_page(install.log());
  const auto old = running(program);
  ASSERT_EQ(old.size(), 1u);
  ASSERT_TRUE(install.helper_running());
  // From now on the service has nothing newer: the new program must say so.
  sim_command(control, {{"cmd", "set_update"}, {"update_app", false}, {"version", "3.5.59"}});
  page->call("start_updater");  // the program may end before its reply goes out

  ASSERT_TRUE(eventually(
      [&] {
        auto now = running(program);
        return !now.empty() && now != old;
      },
      90s))
      << read_file(folder / "iphone_updater.log") << install.log();
  const std::string updater_log = read_file(folder / "iphone_updater.log");
  EXPECT_NE(updater_log.find("文件更新完成"), std::string::npos) << updater_log;
  EXPECT_NE(updater_log.find("启动客户端: '" + program.string() + "'"), std::string::npos) << updater_log;
  EXPECT_EQ(vantrel_iphone_lib::api::update_app::read_file_version(program), "3.5.60");
  EXPECT_EQ(read_file(folder / "docs" / "whats-new.txt"), "3.5.60");
  EXPECT_FALSE(fs::exists(update_folder));

  // The new program serves its page (a new token), and its check finds nothing newer.
  ASSERT_TRUE(eventually(
      [&] {
        auto p = last_logged_page(install.log());
        return p && p->token != first.token;
      },
      120s))
      << install.log();
  page.reset();
  page.emplace(pool, *last_logged_page(install.log()));
  ASSERT_TRUE(*page);
  auto second = page->next_event("check_update", 90s);
  ASSERT_TRUE(second) << install.log();
  EXPECT_EQ(*second, json({{"is_update", false}, {"is_forced_update", false}}));
  EXPECT_TRUE(eventually([&] { return install.helper_running(); }, 60s)) << "the new program starts its helper";
}

}  // namespace
