// The file commands against the simulated helper: the lines they send, what they answer on
// success and on failure, and paths that the line's field rules refuse.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "apple/command/common.hpp"
#include "command_fixture.hpp"
#include "support/log_capture.hpp"

using namespace command_test;
namespace command = vantrel_iphone_lib::apple::command;
namespace fs = std::filesystem;
using Kind = phone_sim::LineFault::Kind;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

class FileCommands : public CommandTest {
 protected:
  vantrel_test::TempDir pc;
};

TEST_F(FileCommands, MakeListPushPullAndRemove) {
  auto udid = sim->add_phone(spec("files"));
  const fs::path source = pc.path() / "notes final.txt";
  std::ofstream(source, std::ios::binary) << "bytes\r\nand more\n";

  auto mkdir = call("file_mkdir", {{"serial", udid}, {"path", "/Docs/new"}});
  EXPECT_EQ(mkdir->value(), "null");
  auto push = call("file_push", {{"serial", udid}, {"srcPath", source.string()}, {"dstPath", "/Docs/new/a.txt"}});
  EXPECT_EQ(push->value(), "null");
  EXPECT_EQ(lines_starting("FILE, PUSH"),
            std::vector<std::string>{"FILE, PUSH, " + udid + ", " + source.string() + ", /Docs/new/a.txt\n"});

  auto view = call("file_view", {{"serial", udid}, {"path", "/Docs/new"}});
  ASSERT_TRUE(view->ok());
  EXPECT_EQ(view->value(), quoted("a.txt\n"));
  EXPECT_EQ(call("file_view", {{"serial", udid}, {"path", "/Docs"}})->value(), quoted("new/\n"));

  const fs::path copy = pc.path() / "copy.txt";
  auto pull = call("file_pull", {{"serial", udid}, {"srcPath", "/Docs/new/a.txt"}, {"dstPath", copy.string()}});
  EXPECT_EQ(pull->value(), "null");
  EXPECT_EQ(read_file(copy), "bytes\r\nand more\n");

  EXPECT_EQ(call("file_remove", {{"serial", udid}, {"path", "/Docs/new"}})->value(), "null");
  EXPECT_EQ(sim->phone(udid)->files.count("/Docs/new"), 0u);
}

TEST_F(FileCommands, FailuresAreLoggedAndAnsweredNeutrally) {
  auto udid = sim->add_phone(spec("files"));
  vantrel_test::LogCapture log;
  struct Case {
    const char* command;
    json args;
    const char* answer;
    const char* log_text;
  };
  const Case cases[] = {
      {"file_view", {{"serial", udid}, {"path", "/nowhere"}}, "\"\"", " 查询手机文件列表错误: "},
      {"file_pull", {{"serial", udid}, {"srcPath", "/nowhere"}, {"dstPath", (pc.path() / "x").string()}}, "null",
       " 拉取手机文件错误: "},
      {"file_push", {{"serial", udid}, {"srcPath", (pc.path() / "missing").string()}, {"dstPath", "/Docs"}}, "null",
       " 推送文件到手机错误: "},
      {"file_remove", {{"serial", udid}, {"path", "/nowhere"}}, "null", " 删除手机文件或目录错误: "},
      {"file_mkdir", {{"serial", "not-connected"}, {"path", "/a"}}, "null", " 创建手机目录错误: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    log.clear();
    auto answer = call(c.command, c.args);
    EXPECT_TRUE(answer->ok());
    EXPECT_EQ(answer->value(), c.answer);
    std::string serial = c.args["serial"];
    EXPECT_EQ(log.count("设备:" + serial + c.log_text, command::kLogTarget), 1u);
  }
  EXPECT_FALSE(fs::exists(pc.path() / "x"));

  // The helper gone: the same neutral answers.
  ASSERT_TRUE(sim->set_helper_listening(false));
  EXPECT_EQ(call("file_view", {{"serial", udid}, {"path", "/"}})->value(), "\"\"");
  EXPECT_EQ(call("file_mkdir", {{"serial", udid}, {"path", "/b"}})->value(), "null");
}

TEST_F(FileCommands, ListingTextIsPassedOnAsTheHelperSentIt) {
  auto udid = sim->add_phone(spec("files"));
  const std::pair<const char*, const char*> replies[] = {
      {"DATAa.txt  \r\nsub/\n\n", "a.txt  \r\nsub/\n\n"},
      {"OKAY", ""},
      {"HELLO there", ""},  // an unknown tag counts as success with nothing behind it
      {"LIS", ""},
  };
  for (auto [reply, listing] : replies) {
    SCOPED_TRACE(reply);
    sim->set_line_fault("FILE, VIEW", line_fault(Kind::raw, reply, 1));
    EXPECT_EQ(call("file_view", {{"serial", udid}, {"path", "/"}})->value(), quoted(listing));
  }
  // Empty paths go as empty fields.
  sim->clear_records();
  call("file_view", {{"serial", udid}, {"path", ""}});
  EXPECT_EQ(lines_starting("FILE, VIEW"), std::vector<std::string>{"FILE, VIEW, " + udid + ", \n"});
}

TEST_F(FileCommands, PathsThatWouldBreakTheLineAreRefusedBeforeSending) {
  auto udid = sim->add_phone(spec("files"));
  vantrel_test::LogCapture log;
  // A line break would end the line early; ", " in a field before the last would shift fields.
  EXPECT_EQ(call("file_view", {{"serial", udid}, {"path", "/a\nFILE, REMOVE, x, /"}})->value(), "\"\"");
  EXPECT_EQ(call("file_pull", {{"serial", udid}, {"srcPath", "/a, b"}, {"dstPath", "/tmp/x"}})->value(), "null");
  EXPECT_EQ(call("file_remove", {{"serial", udid}, {"path", std::string("/a\0b", 4)}})->value(), "null");
  EXPECT_TRUE(lines_starting("FILE").empty());
  EXPECT_EQ(log.count("设备:" + udid, command::kLogTarget), 3u);

  // The last field may hold ", ": the helper keeps it whole.
  std::ofstream(pc.path() / "src.txt") << "x";
  call("file_mkdir", {{"serial", udid}, {"path", "/Docs"}});
  EXPECT_EQ(call("file_push", {{"serial", udid}, {"srcPath", (pc.path() / "src.txt").string()}, {"dstPath", "/Docs/a, b.txt"}})
                ->value(),
            "null");
  EXPECT_EQ(sim->phone(udid)->files.count("/Docs/a, b.txt"), 1u);
}

// The PC side of the device commands reaches no further than the page's own files: the helper,
// which runs as this program's user, reads and writes only paths the page may reach, and never
// writes over a program file.
TEST_F(FileCommands, PcPathsStayWhereThePageMayReach) {
  namespace services = vantrel_iphone_lib::shell::services;
  auto picked = std::make_shared<services::PickedPaths>();
  picked->add(pc.path(), true);  // the only folder the page may use here
  services::set_page_paths(std::make_shared<const services::PagePaths>(
      services::Folders::of_this_user("com.vantrel.iphone"), picked));
  auto udid = sim->add_phone(spec("files", "17.2"));
  const fs::path tool = pc.path() / "tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  fs::permissions(tool, fs::perms(0755));
  call("file_mkdir", {{"serial", udid}, {"path", "/Docs"}});
  vantrel_test::LogCapture log;
  sim->clear_records();

  struct Case {
    const char* command;
    json args;
    std::string refusal;
  };
  const std::string program = " (a program file is never changed by the page)";
  for (const auto& c : std::vector<Case>{
           {"file_pull", {{"serial", udid}, {"srcPath", "/Docs/a"}, {"dstPath", "/etc/cron.d/x"}}, "forbidden path: /etc/cron.d/x"},
           {"file_pull", {{"serial", udid}, {"srcPath", "/Docs/a"}, {"dstPath", tool.string()}}, "forbidden path: " + tool.string() + program},
           {"file_push", {{"serial", udid}, {"srcPath", "/etc/shadow"}, {"dstPath", "/Docs/s"}}, "forbidden path: /etc/shadow"},
           {"screenshot", {{"serial", udid}, {"outFile", "/usr/local/bin/x.png"}}, "forbidden path: /usr/local/bin/x.png"},
           {"app_install", {{"serial", udid}, {"path", "/root/secret.ipa"}}, "forbidden path: /root/secret.ipa"},
       }) {
    call(c.command, c.args);
    EXPECT_TRUE(log.contains(c.refusal, command::kLogTarget)) << c.command << " " << c.args.dump();
  }
  for (const char* words : {"FILE, PULL", "FILE, PUSH", "SCREENSHOT", "APP, INSTALL"})
    EXPECT_TRUE(lines_starting(words).empty()) << words;
  EXPECT_EQ(read_file(tool), "#!/bin/sh\n");

  // Inside its folders the page's uses go on.
  const fs::path shot = pc.path() / "shot.png";
  EXPECT_EQ(call("screenshot", {{"serial", udid}, {"outFile", shot.string()}})->value(), "null");
  EXPECT_TRUE(fs::exists(shot));
}
