// The phone-sim program as a separate process: its command line, the ready line, the helper
// port answering as started by hand, and the control socket that drives it from outside.
#include <csignal>
#include <regex>
#include <sstream>

#include <boost/asio/read_until.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "phone_sim/cli.hpp"
#include "sim_fixture.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"

extern char** environ;

using namespace sim_test;

namespace {

TEST(PhoneSimCli, Arguments) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::uint16_t port;
    unsigned phones;
    bool strict;
  } cases[] = {
      {{"start", "--port=7320"}, true, 7320, 0, false},
      {{"--port", "9000", "--phones", "3", "--strict"}, true, 9000, 3, true},
      {{"--phones=200", "--ios", "16.4", "--boot-ms", "500"}, true, 7320, 200, false},
      {{"--port", "70000"}, false, 0, 0, false},
      {{"--phones"}, false, 0, 0, false},
      {{"--colour", "red"}, false, 0, 0, false},
      {{"stray"}, false, 0, 0, false},
  };
  for (const auto& c : cases) {
    auto parsed = phone_sim::parse_cli(c.args);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.args[0];
    if (!c.ok) continue;
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->phones, c.phones);
    EXPECT_EQ(parsed->strict, c.strict);
  }
  EXPECT_EQ(phone_sim::parse_cli({"--ios=16.4", "--boot-ms=500"})->ios, "16.4");
  EXPECT_FALSE(phone_sim::parse_cli({"--phones=2"})->frame_mark);
  auto marked = phone_sim::parse_cli({"--frame-mark", "--phones", "2"});
  ASSERT_TRUE(marked.has_value());
  EXPECT_TRUE(marked->frame_mark);
  EXPECT_EQ(marked->phones, 2u);
}

// A running phone-sim with its stdout read up to the ready line.
class Program {
 public:
  explicit Program(std::vector<std::string> args) : child_(with_path(std::move(args))), ready_(child_.line()) {}
  const std::string& ready() const { return ready_; }
  pid_t pid() const { return child_.pid(); }
  std::uint16_t port(const char* which) const {
    std::smatch m;
    std::regex re(std::string(which) + " 127\\.0\\.0\\.1:(\\d+)");
    return std::regex_search(ready_, m, re) ? static_cast<std::uint16_t>(std::stoi(m[1])) : 0;
  }
  // Sends SIGTERM and answers the exit status.
  int terminate() { return child_.terminate(); }

 private:
  static std::vector<std::string> with_path(std::vector<std::string> args) {
    args.insert(args.begin(), vantrel_test::built_program("tools/phone-sim/phone-sim").string());
    return args;
  }
  vantrel_test::ChildProcess child_;
  std::string ready_;
};

// One control exchange on a connection of its own.
nlohmann::json control(std::uint16_t port, const nlohmann::json& cmd) {
  return nlohmann::json::parse(vantrel_test::control_line(port, cmd.dump()));
}

TEST(PhoneSimProgram, AnswersLikeTheHelperAndTakesControlCommands) {
  // Port 0: the program listens where the system lets it and names the port in its ready line,
  // so no other program can take the port between the test choosing it and this one binding it.
  Program program({"--port", "0", "--phones", "3"});
  ASSERT_NE(program.ready().find("phone-sim ready"), std::string::npos) << program.ready();
  auto port = program.port("helper");
  ASSERT_NE(port, 0);
  auto control_port = program.port("control");
  ASSERT_NE(control_port, 0);

  auto list = helper_line(port, "LIST\n");
  ASSERT_EQ(list.substr(0, 4), "LIST");
  std::vector<std::string> udids;
  std::istringstream lines(list.substr(4));
  for (std::string u; std::getline(lines, u);) udids.push_back(u);
  ASSERT_EQ(udids.size(), 3u);
  auto devices = helper_line(port, "DEVICE, LIST\n");
  EXPECT_TRUE(std::regex_match(devices.substr(4), std::regex("(" + std::string("[^;\\n]+;Phone 0\\d;simulated;\\d+\\.\\d+;iPhone\\d+,\\d\\n") + "){3}")))
      << devices;

  auto added = control(control_port, {{"cmd", "add_phone"}, {"udid", "EXTRA"}, {"version", "14.1"}});
  EXPECT_EQ(added["ok"], true);
  EXPECT_EQ(helper_line(port, "LIST\n"), list + "EXTRA\n");
  EXPECT_EQ(control(control_port, {{"cmd", "line_fault"}, {"command", "LIST"}, {"kind", "raw"}, {"hex", "ff 00"}, {"times", 1}})["ok"], true);
  EXPECT_EQ(helper_line(port, "LIST\n"), std::string("\xff\x00", 2));
  EXPECT_EQ(control(control_port, {{"cmd", "remove_phone"}, {"udid", "EXTRA"}})["ok"], true);
  EXPECT_EQ(helper_line(port, "LIST\n"), list);
  auto unknown = control(control_port, {{"cmd", "phone"}, {"udid", "NOPE"}});
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"], "unknown udid: NOPE");
  auto phone = control(control_port, {{"cmd", "phone"}, {"udid", udids[0]}});
  EXPECT_EQ(phone["phone"]["agent"], "stopped");
  auto records = control(control_port, {{"cmd", "records"}});
  EXPECT_EQ(records["helper_lines"][0]["line"], "LIST\n");
  EXPECT_EQ(records["helper_lines"][3]["reply_hex"], "ff00");  // bytes that are not UTF-8 go as hex
  EXPECT_EQ(control(control_port, {{"cmd", "counters"}})["counters"]["LIST"], 4);
  auto taken = control(control_port, {{"cmd", "take_records"}});
  EXPECT_EQ(taken["helper_lines"].size(), 5u);
  EXPECT_EQ(control(control_port, {{"cmd", "take_records"}})["helper_lines"].size(), 0u);
  EXPECT_EQ(control(control_port, {{"cmd", "pid"}})["pid"], program.pid());

  EXPECT_EQ(program.terminate(), 0);
  EXPECT_EQ(helper_line(port, "STAT\n"), "refused");
}

TEST(PhoneSimProgram, StartsTheWayTheProgramStartsItsHelper) {
  auto port = free_port();
  Program program({"start", "--port=" + std::to_string(port)});
  EXPECT_EQ(program.port("helper"), port) << program.ready();
  EXPECT_EQ(helper_line(port, "STAT\n"), "STAT");
  EXPECT_EQ(helper_line(port, "TUNNEL, START\n"), "OKAY");
  // A second one cannot take the port.
  Program second({"start", "--port=" + std::to_string(port)});
  EXPECT_EQ(second.ready(), "");
  EXPECT_EQ(second.terminate(), 1);
  EXPECT_EQ(program.terminate(), 0);
}

}  // namespace
