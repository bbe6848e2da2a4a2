// Screenshots to a PC file and into the phone's album, and reboot, against the simulated helper
// and agents; the album screenshots stay in the data directory's screenshot folder.
#include <set>

#include <gtest/gtest.h>

#include "apple/command/common.hpp"
#include "apple/command/screenshot.hpp"
#include "command_fixture.hpp"
#include "support/log_capture.hpp"

using namespace command_test;
namespace command = vantrel_iphone_lib::apple::command;
namespace fs = std::filesystem;
using Kind = phone_sim::LineFault::Kind;

namespace {

// Compares the first eight bytes with the PNG signature. A missing file, or one shorter than eight
// bytes, leaves the stream failed, so the answer is false and the zero-filled buffer is not
// compared.
bool is_png(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char head[8] = {};
  in.read(head, 8);
  return in && std::string(head, 8) == "\x89PNG\r\n\x1a\n";
}

// A folder that does not exist gives an empty list, because directory_iterator would throw on it.
// The order of the paths is unspecified, so callers must not pair them with the order of the
// screenshots.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  if (fs::exists(folder))
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
  return out;
}

}  // namespace

class ScreenshotCommands : public CommandTest {
 protected:
  // Target folder for the PC files, apart from the data directory. GoogleTest builds a new fixture
  // for each test, so no file carries over.
  vantrel_test::TempDir pc;
};

TEST_F(ScreenshotCommands, SavesToThePickedFileWithTheLineOfTheVersion) {
  // The two versions lie on either side of the choice of line: 17.0 is saved with SAVE_TUNNEL,
  // 16.7 with SAVE.
  auto new_phone = sim->add_phone(spec("new", "17.0"));
  auto old_phone = sim->add_phone(spec("old", "16.7"));
  vantrel_test::LogCapture log;
  // The blank in the second name checks that the path reaches the helper's line as it is, without
  // quotes or escapes.
  const auto a = pc.path() / "a.png", b = pc.path() / "b b.png";
  EXPECT_EQ(call("screenshot", {{"serial", new_phone}, {"outFile", a.string()}})->value(), "null");
  EXPECT_EQ(call("screenshot", {{"serial", old_phone}, {"outFile", b.string()}})->value(), "null");
  EXPECT_TRUE(is_png(a));
  EXPECT_TRUE(is_png(b));
  EXPECT_EQ(lines_starting("SCREENSHOT"),
            (std::vector<std::string>{"SCREENSHOT, SAVE_TUNNEL, new, " + a.string() + "\n",
                                      "SCREENSHOT, SAVE, old, " + b.string() + "\n"}));
  EXPECT_TRUE(log.contains("设备new, " + a.string() + ", 截图", command::kLogTarget));

  // Without the version class nothing is saved; the answer stays null.
  const auto c = pc.path() / "c.png";
  // The fault hits the query the version comes from, so the command stops before any SCREENSHOT
  // line and c.png is not made.
  sim->set_line_fault("DEVICE, INFO", line_fault(Kind::fail, "no info", 1));
  EXPECT_EQ(call("screenshot", {{"serial", new_phone}, {"outFile", c.string()}})->value(), "null");
  EXPECT_FALSE(fs::exists(c));
  EXPECT_TRUE(log.contains("设备:new运行app错误:no info", command::kLogTarget));

  // A failed save is logged, not answered.
  EXPECT_EQ(call("screenshot", {{"serial", new_phone}, {"outFile", (pc.path() / "no/such/dir.png").string()}})->value(),
            "null");
  // The prefix leaves out the reason, so it counts both failures of this test: the version query
  // and the path whose parent folders do not exist.
  EXPECT_EQ(log.count("设备:new运行app错误:", command::kLogTarget), 2u);
}

TEST_F(ScreenshotCommands, PushKeepsEachScreenshotAndPutsItIntoTheAlbum) {
  DataDirScope data;
  auto phone = stored_phone();
  auto folder = command::screenshot_folder();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(fs::path(*folder).string().starts_with(data.data_home().string()));
  EXPECT_EQ(fs::path(*folder).filename(), "screenshot");
  fs::remove_all(*folder);  // the first push makes it again

  EXPECT_EQ(call("screenshot_push", {{"serial", phone.udid}})->value(), "null");
  EXPECT_EQ(call("screenshot_push", {{"serial", phone.udid}})->value(), "null");

  auto files = files_in(*folder);
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    EXPECT_TRUE(is_png(f));
    EXPECT_EQ(f.extension(), ".png");
    // 32 hexadecimal digits and four hyphens make 36 characters.
    EXPECT_EQ(f.stem().string().size(), 36u);  // a UUID
  }
  auto album = sim->phone(phone.udid)->album;
  ASSERT_EQ(album.size(), 2u);
  EXPECT_EQ(album[0].kind, "photo");
  EXPECT_EQ(album[0].content_type, "image/png");
  // Sizes are compared as multisets because the folder may list the files in another order than
  // they were pushed. A multiset also keeps both entries when the two sizes are equal.
  std::multiset<std::size_t> sent{album[0].size, album[1].size};
  std::multiset<std::size_t> kept{fs::file_size(files[0]), fs::file_size(files[1])};
  EXPECT_EQ(sent, kept);
  auto uploads = requests_to(phone.udid, "/wda/importPhoto");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].method, "POST");
}

TEST_F(ScreenshotCommands, PushWithoutAStoredPhoneOrWithAFailingAgent) {
  DataDirScope data;
  auto folder = *command::screenshot_folder();

  // Known to the helper, not started: the file is saved and nothing is pushed.
  auto loose = sim->add_phone(spec("loose"));
  EXPECT_EQ(call("screenshot_push", {{"serial", loose}})->value(), "null");
  // The file counts of this test build on each other: one here, two after the refused upload, and
  // still two after the failed version query.
  EXPECT_EQ(files_in(folder).size(), 1u);
  EXPECT_TRUE(sim->agent_requests(loose).empty());

  // An upload the agent refuses goes to the standard output, not to the log.
  auto phone = stored_phone();
  // Only the upload path fails, so the screenshot itself is still taken and saved.
  sim->set_agent_fault(phone.udid, "/wda/importPhoto", agent_status(500, "album full"));
  vantrel_test::LogCapture log;
  // The capture must be closed by GetCapturedStdout before the text can be checked. Until then the
  // output of the command does not reach the console.
  testing::internal::CaptureStdout();
  EXPECT_EQ(call("screenshot_push", {{"serial", phone.udid}})->value(), "null");
  auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "推送图片到手机报错：上传失败: 500 Internal Server Error - album full\n");
  EXPECT_FALSE(log.contains("推送图片到手机报错", command::kLogTarget));
  EXPECT_EQ(files_in(folder).size(), 2u);

  // No version class: nothing saved, nothing pushed.
  sim->clear_faults();
  // The upload fault has been cleared first, so the unchanged file count below comes from the
  // version query alone.
  sim->set_line_fault("DEVICE, INFO", line_fault(Kind::fail, "gone", 1));
  EXPECT_EQ(call("screenshot_push", {{"serial", phone.udid}})->value(), "null");
  EXPECT_EQ(files_in(folder).size(), 2u);
  EXPECT_TRUE(log.contains("设备:" + phone.udid + "运行app错误:gone", command::kLogTarget));
}

TEST_F(ScreenshotCommands, RebootAnswersNullEitherWay) {
  auto udid = sim->add_phone(spec("boot"));
  vantrel_test::LogCapture log;
  EXPECT_EQ(call("reboot", {{"serial", udid}})->value(), "null");
  // Comparing the whole list also shows that the line went out exactly once.
  EXPECT_EQ(lines_starting("DEVICE, REBOOT"), std::vector<std::string>{"DEVICE, REBOOT, boot\n"});
  EXPECT_TRUE(log.contains("设备boot重启", command::kLogTarget));
  EXPECT_TRUE(sim->phone(udid)->rebooting);

  // No phone with this serial was added, so the helper's error comes back. It reaches the log,
  // while the answer stays null as for a successful reboot.
  EXPECT_EQ(call("reboot", {{"serial", "gone"}})->value(), "null");
  EXPECT_TRUE(log.contains("设备:gone 重启错误: device not found: gone", command::kLogTarget));
}
