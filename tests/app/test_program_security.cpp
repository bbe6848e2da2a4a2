// The running program (browser face, phone-sim as the device helper) tried as an attacker on
// the same machine would: a page client holding the face's token, raw sockets, a process of
// another user. The program runs as root; none of it may turn that into the attacker's, and the
// page's own uses go on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "page_client.hpp"
#include "program_fixture.hpp"
#include "support/stranger.hpp"
#include "utils/runtime.hpp"

namespace {

using namespace vantrel_test;
namespace net = vantrel_iphone_lib::net;
using nlohmann::json;

std::uint16_t logged_ws_port(const std::string& log) {
  static const std::regex line("分配的端口号是: ([0-9]+)");
  std::smatch m;
  return std::regex_search(log, m, line) ? static_cast<std::uint16_t>(std::stoi(m[1])) : 0;
}

// The program's resident memory in MiB.
double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

class ProgramSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    install.env["VANTREL_FACE"] = "browser";
    install.env["DISPLAY"] = std::nullopt;
    install.env["WAYLAND_DISPLAY"] = std::nullopt;
    pool.start(2);
  }
  void TearDown() override { pool.stop(); }

  // Starts the program and waits until its page and its client center serve.
  std::optional<ProgramRun> start_program() {
    auto run = install.start();
    if (!eventually([&] { return logged_page(install.log()) && logged_ws_port(install.log()) != 0; }, 120s)) {
      ADD_FAILURE() << "the program did not come up: " << run.standard_error() << install.log();
      return std::nullopt;
    }
    page_address = *logged_page(install.log());
    ws_port = logged_ws_port(install.log());
    return run;
  }

  fs::path home() const { return *install.env.at("HOME"); }

  HelperNameLock lock;
  Installation install;
  vantrel_iphone_lib::runtime::ThreadPoolContext pool;
  PageAddress page_address;
  std::uint16_t ws_port = 0;
};

TEST_F(ProgramSecurity, PageAttacksFailWithClearErrorsAndItsOwnUsesWork) {
  auto program = start_program();
  ASSERT_TRUE(program);
  PageClient page(pool, page_address);
  ASSERT_TRUE(page);
  const fs::path helper = install.folder() / "tethra.exe";
  const std::string helper_before = read_file(helper);
  TempDir outside;

  // 1. The program's folder: the helper cannot be replaced (the watchdog would start it as
  //    root); the page's backups there are written.
  auto overwrite = page.call("plugin:fs|write_text_file", {{"path", helper.string()}, {"data", "#!/bin/sh\nid\n"}});
  EXPECT_FALSE(overwrite.ok);
  EXPECT_EQ(overwrite.text(), "forbidden path: " + helper.string());
  EXPECT_FALSE(page.call("plugin:fs|rename", {{"oldPath", helper.string()}, {"newPath", (install.folder() / "old").string()}}).ok);
  EXPECT_EQ(read_file(helper), helper_before);
  const fs::path backups = install.folder() / "backupData";
  ASSERT_TRUE(page.call("plugin:fs|mkdir", {{"path", backups.string()}, {"options", {{"recursive", true}}}}).ok);
  auto backup = page.call("plugin:fs|write_text_file", {{"path", (backups / "devices.vt").string()}, {"data", "备份"}});
  EXPECT_TRUE(backup.ok) << backup.text();
  EXPECT_EQ(read_file(backups / "devices.vt"), "备份");

  // 2. A dangling link in the cache folder leads nowhere outside.
  const fs::path cache = home() / ".cache";
  fs::create_directories(cache);
  fs::create_symlink(outside.path() / "planted", cache / "trap");
  const std::string trap = (cache / "trap").string();
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"plugin:fs|create", {{"path", trap}}},
           {"plugin:fs|open", {{"path", trap}, {"options", {{"write", true}, {"create", true}}}}},
           {"plugin:fs|write_text_file", {{"path", trap}, {"data", "x"}, {"options", {{"append", true}}}}},
       }) {
    auto a = page.call(command, args);
    EXPECT_FALSE(a.ok) << command;
    EXPECT_EQ(a.text(), "forbidden path: " + trap) << command;
  }
  EXPECT_FALSE(fs::exists(outside.path() / "planted"));

  // 3. Databases: only in the page's database folder, and no statement reaches another file.
  const fs::path db_folder = install.data_dir().parent_path() / Installation::kBrandCode;
  const std::string stray = "sqlite:" + (outside.path() / "x.db").string();
  EXPECT_EQ(page.call("plugin:sql|load", {{"db", stray}}).text(), "forbidden path: " + (outside.path() / "x.db").string());
  ASSERT_TRUE(page.call("plugin:fs|mkdir", {{"path", db_folder.string()}, {"options", {{"recursive", true}}}}).ok);
  const std::string db = "sqlite:" + (db_folder / "device.db").string();
  auto loaded = page.call("plugin:sql|load", {{"db", db}});
  ASSERT_TRUE(loaded.ok) << loaded.text();
  EXPECT_TRUE(page.call("plugin:sql|execute", {{"db", db}, {"query", "CREATE TABLE device (onlySerial TEXT)"}}).ok);
  auto attach = page.call("plugin:sql|execute",
                          {{"db", db}, {"query", "ATTACH DATABASE '" + (outside.path() / "y.db").string() + "' AS y"}});
  EXPECT_FALSE(attach.ok);
  EXPECT_NE(attach.text().find("not authorized"), std::string::npos) << attach.text();
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // 4. The desktop's opener gets only web, mail and phone addresses and folders or documents.
  for (const std::string target : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "smb://host/s",
                                   "ftp://host/x", "ms-settings:privacy-webcam"}) {
    auto a = page.call("plugin:shell|open", {{"path", target}});
    EXPECT_FALSE(a.ok) << target;
    EXPECT_EQ(a.text(), "Not allowed to open " + target + ": only http, https, mailto and tel addresses are opened");
  }
  EXPECT_EQ(page.call("plugin:shell|open", {{"path", helper.string()}}).text(),
            "Not allowed to open " + helper.string() + ": a program is never opened");
  for (const std::string item : {"/etc/passwd", "/etc/no-such-file"})
    EXPECT_EQ(page.call("plugin:opener|reveal_item_in_dir", {{"path", item}}).text(), "forbidden path: " + item);

  // 7. A serial from outside cannot forge a line of the log.
  const std::string forged = "[2026-01-01 00:00:00.000000 +00:00] ERROR [vantrel_iphone] x: forged";
  page.call("file_view", {{"serial", "evil\n" + forged}, {"path", "/"}});
  ASSERT_TRUE(eventually([&] { return install.log().find("evil\\n[2026-01-01") != std::string::npos; }, 20s));
  EXPECT_EQ(install.log().find("\n" + forged), std::string::npos);

  // Text from phones reaches the page as data, exactly as it came.
  const std::string markup = "<img src=x onerror=alert(1)>";
  sim_control(install.control_port, json{{"cmd", "add_phone"}, {"udid", "markup"}, {"name", markup}}.dump());
  auto list = page.call("get_device_list");
  ASSERT_TRUE(list.ok) << list.text();
  EXPECT_NE(list.text().find("markup,iPhone 13 Pro," + markup + ",17.2\n"), std::string::npos) << list.text();
}

// A process of another user that holds the helper's port is another program holding the port:
// its box, exit code 0, and it is sent nothing.
TEST_F(ProgramSecurity, AStrangersHelperOnTheHelperPortIsAnotherProgramHoldingIt) {
  if (!can_be_stranger()) GTEST_SKIP() << "needs root to run a process of another user";
  TempDir open_folder;
  fs::permissions(open_folder.path(), fs::perms(0755));
  const fs::path strangers_helper = open_folder.path() / "tethra.exe";
  fs::copy_file(built_program("tools/phone-sim/phone-sim"), strangers_helper);
  fs::permissions(strangers_helper, fs::perms(0755));
  const auto control = free_local_port();
  const std::string port_arg = "--port=" + std::to_string(install.helper_port);
  const std::string control_arg = "--control-port=" + std::to_string(control);
  Stranger stranger([&](int) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const char* argv[] = {strangers_helper.c_str(), "start", port_arg.c_str(), "--phones=1", control_arg.c_str(), nullptr};
    ::execv(strangers_helper.c_str(), const_cast<char**>(argv));
    return 127;
  });
  ASSERT_TRUE(eventually([&] { return !sim_control(control, R"({"cmd":"pid"})").empty(); }, 30s));

  auto run = install.start();
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.standard_error(), "错误: " + vantrel_iphone_lib::app::helper_port_taken_text(install.helper_port) + "\n");
  json records = json::parse(sim_control(control, R"({"cmd":"records"})"), nullptr, false);
  ASSERT_TRUE(records.contains("helper_lines")) << records;
  EXPECT_TRUE(records["helper_lines"].empty()) << records["helper_lines"];
  EXPECT_FALSE(install.helper_running());
}

// 15,000 connections that each send half of a 60 KB request head (and some a small head that
// never ends) against the client center, and more against the page's own server: the program's
// memory stays bounded, and the page stays connected and served throughout.
TEST_F(ProgramSecurity, AFloodOfSlowConnectionsLeavesMemoryBoundedAndThePageServed) {
  constexpr int kCenterFlood = 15000;
  constexpr int kPageServerFlood = 3000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < static_cast<rlim_t>(kCenterFlood + kPageServerFlood + 512))
    GTEST_SKIP() << "this machine allows " << files.rlim_cur << " open files";

  // Under AddressSanitizer freed memory waits in a quarantine (256 MiB by default) before it is
  // used again, which would read as growth: a small one keeps the figure about the program.
  install.env["ASAN_OPTIONS"] = "detect_leaks=0:quarantine_size_mb=16:thread_local_quarantine_size_kb=256";
  auto program = start_program();
  ASSERT_TRUE(program);
  PageClient page(pool, page_address);
  ASSERT_TRUE(page);
  net::WsClientOptions origin;
  origin.headers.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(page_address.port));
  auto center = run_blocking(pool.executor(), net::ws_connect("ws://127.0.0.1:" + std::to_string(ws_port) + "/", origin), 60s);
  ASSERT_TRUE(center) << center.error().message;
  json phones = json::parse(sim_control(install.control_port, R"({"cmd":"phones"})"), nullptr, false);
  ASSERT_TRUE(phones.contains("udids") && !phones["udids"].empty()) << phones;
  const std::string serial = phones["udids"][0];
  // The phone is on the page's wall before the flood.
  ASSERT_TRUE(eventually([&] {
    auto m = run_blocking(pool.executor(), (*center)->read(), 120s);
    return m && *m && (*m)->data.find("\"serial\":\"" + serial + "\"") != std::string::npos &&
           (*m)->data.find("\"loading\":0") != std::string::npos && (*m)->data.find("\"width\":0") == std::string::npos;
  }, 120s));
  const double rss_before = rss_mib(program->pid());

  // The flood: connections opened without waiting, each sent its bytes as the kernel takes them.
  const std::string half_head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + std::string(30 * 1024, 'a');
  const std::string small_head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + std::string(8 * 1024, 'b');
  std::vector<int> flood;
  std::atomic<double> peak{rss_before};
  std::atomic<bool> flooding{true};
  std::thread watch([&] {
    while (flooding) {
      peak = std::max(peak.load(), rss_mib(program->pid()));
      std::this_thread::sleep_for(50ms);
    }
  });
  auto open_flood = [&](std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(port);
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      const std::string& bytes = i % 2 ? small_head : half_head;
      (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      flood.push_back(fd);
    }
  };
  const auto started = std::chrono::steady_clock::now();
  open_flood(ws_port, kCenterFlood);
  open_flood(page_address.port, kPageServerFlood);
  const auto opened_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // While every flood connection is still open: the page is served on its connection, a new
  // request of the page is answered, and its key events reach the phone.
  auto version = page.call("plugin:app|version");
  EXPECT_TRUE(version.ok && version.value == "3.5.59") << version.text();
  net::HttpRequest asset;
  asset.method = "GET";
  asset.url = "http://127.0.0.1:" + std::to_string(page_address.port) + "/__vantrel/bridge.js?token=" + page_address.token;
  auto fetched = run_blocking(pool.executor(), net::http_send(asset), 60s);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->status, 200u);
  json key = {{"code", 0},          {"serial", serial}, {"size_scale", 0}, {"bit_rate", 0},
              {"screen_model", 0},  {"fps_model", 0},   {"delay", 0},      {"screen_off", 2},
              {"event", {0, 0, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 0}}};  // "d"
  ASSERT_TRUE(run_blocking(pool.executor(), (*center)->write_text(key.dump())));
  EXPECT_TRUE(eventually([&] {
    json phone = json::parse(sim_control(install.control_port, R"({"cmd":"phone","udid":")" + serial + "\"}"), nullptr, false);
    return phone.contains("phone") && phone["phone"].value("typed", "").find('d') != std::string::npos;
  }, 30s));
  const double during = rss_mib(program->pid());

  for (int fd : flood) ::close(fd);
  flooding = false;
  watch.join();
  std::this_thread::sleep_for(2s);
  const double after = rss_mib(program->pid());
  std::printf("connection flood: %d to the client center and %d to the page server opened in %.1f s; "
              "program RSS before %.1f MiB, peak %.1f MiB, with the flood open %.1f MiB, after %.1f MiB\n",
              kCenterFlood, kPageServerFlood, opened_s, rss_before, peak.load(), during, after);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory alone takes the program past 300 MiB before any connection;
  // what the flood adds is what counts here (the figure without it is in the Release build).
  EXPECT_LT(peak.load() - rss_before, 300.0);
#else
  EXPECT_LT(peak.load(), 300.0);
#endif
  EXPECT_TRUE(page.call("plugin:app|version").ok);
  EXPECT_TRUE(program->running());
}

}  // namespace
