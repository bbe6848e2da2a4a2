// The service-sim program as a separate process, the way scripts/run.sh and outside tests use it:
// its command line, the settings it writes, the control socket, following the program it serves,
// and the check for settings that name real services.
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service_sim/cli.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

using Child = vantrel_test::ChildProcess;

std::string sim_path() { return vantrel_test::built_program("tools/service-sim/service-sim").string(); }

json control(std::uint16_t port, const json& command) {
  return json::parse(vantrel_test::control_line(port, command.dump()));
}

TEST(ServiceSimCli, Arguments) {
  auto ok = service_sim::parse_cli({"--write-settings", "s.toml", "--follow=/opt/p", "--port-api", "4430",
                                    "--control-port=9", "--threads", "3"});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->write_settings, "s.toml");
  EXPECT_EQ(ok->follow, "/opt/p");
  EXPECT_EQ(ok->ports.at(service_sim::Service::api), 4430);
  EXPECT_EQ(ok->control_port, 9);
  EXPECT_EQ(ok->threads, 3u);
  for (auto bad : std::vector<std::vector<std::string>>{
           {"--follow", "relative/p"}, {"--port-nowhere", "1"}, {"--port-api", "70000"}, {"--threads", "0"},
           {"--write-settings"}, {"stray"}})
    EXPECT_FALSE(service_sim::parse_cli(bad)) << bad[0];
}

TEST(ServiceSimProgram, WritesSettingsAndAnswersItsControlSocket) {
  vantrel_test::TempDir dir;
  auto settings = dir.path() / "services.toml";
  Child sim({sim_path(), "--write-settings", settings.string()});
  auto ready = sim.line();
  ASSERT_NE(ready.find("service-sim ready: account https://127.0.0.1:"), std::string::npos) << ready;
  auto demo = sim.line();
  EXPECT_NE(demo.find("demo account demo@vantrel.test password "), std::string::npos) << demo;
  EXPECT_NE(sim.line().find("mode 0600"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(settings.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto port = static_cast<std::uint16_t>(std::stoi(ready.substr(ready.rfind(':') + 1)));
  auto scenario = control(port, {{"cmd", "scenario"}});
  ASSERT_EQ(scenario["ok"], true);
  EXPECT_NE(demo.find(scenario["demo_password"].get<std::string>()), std::string::npos);
  EXPECT_NE(demo.find("verification code " + scenario["verification_code"].get<std::string>()), std::string::npos);
  EXPECT_EQ(control(port, {{"cmd", "fault"}, {"service", "api"}, {"path", "/x"}, {"status", 500}})["ok"], true);
  auto refused = control(port, {{"cmd", "fault"}, {"service", "elsewhere"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "unknown service: elsewhere");
  auto archive = control(port, {{"cmd", "archive"},
                                {"name", "u.zip"},
                                {"entries", json::array({{{"name", "app"}, {"elf_version", "3.5.60.0"}}})}});
  ASSERT_EQ(archive["ok"], true) << archive.dump();
  EXPECT_TRUE(archive["url"].get<std::string>().ends_with("/download/u.zip"));
  EXPECT_EQ(control(port, {{"cmd", "records"}})["records"], json::array());

  kill(sim.pid(), SIGTERM);
  EXPECT_EQ(sim.wait(10s), 0);
}

TEST(ServiceSimProgram, EndsWithTheProgramItFollows) {
  // A program of our own at a path nothing else runs.
  vantrel_test::TempDir dir;
  auto program = dir.path() / "the-program";
  fs::copy_file("/bin/sleep", program);
  Child served({program.string(), "60"});
  Child sim({sim_path(), "--follow", program.string()});
  ASSERT_NE(sim.line().find("service-sim ready"), std::string::npos);
  EXPECT_FALSE(sim.wait(1500ms)) << "it stays while the program runs";
  kill(served.pid(), SIGTERM);
  EXPECT_EQ(served.wait(10s), 128 + SIGTERM);
  EXPECT_EQ(sim.wait(10s), 0);
}

TEST(ServiceSimProgram, TellsWhetherSettingsNameRealServices) {
  vantrel_test::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    auto path = dir.path() / name;
    std::ofstream(path) << text;
    return path.string();
  };
  auto local = write("local.toml", "[services]\naccount = \"https://127.0.0.1:4000\"\napi = \"http://LOCALHOST:80\"\n");
  auto real = write("real.toml", "[services]\naccount = \"https://127.0.0.1:4000\"\napi = \"https://api.example.com\"\n");
  Child none({sim_path(), "--real-services", local});
  EXPECT_EQ(none.line(), "");
  EXPECT_EQ(none.wait(10s), 1);
  Child some({sim_path(), "--real-services", real});
  EXPECT_EQ(some.line(), "api https://api.example.com");
  EXPECT_EQ(some.wait(10s), 0);
  Child unreadable({sim_path(), "--real-services", (dir.path() / "missing.toml").string()});
  EXPECT_EQ(unreadable.wait(10s), 2);
}

}  // namespace
