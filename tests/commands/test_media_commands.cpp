// Photos and videos into a simulated phone's album, and its screen lock.
#include <gtest/gtest.h>

#include "apple/command/common.hpp"
#include "command_fixture.hpp"
#include "support/log_capture.hpp"

using namespace command_test;
namespace command = vantrel_iphone_lib::apple::command;
namespace fs = std::filesystem;

// Runs the upload and lock commands through the dispatcher and checks both ends: the answer, and
// what the simulated phone recorded. An upload answers null whether it worked or failed, so the
// album, the recorded requests, the standard output and the log have to tell the cases apart. The
// files to upload are written into a temporary directory that belongs to the single test.
class MediaCommands : public CommandTest {
 protected:
  std::string file(const std::string& name, std::size_t size) {
    auto path = pc.path() / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a command opens it.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path.string();
  }
  vantrel_test::TempDir pc;
};

TEST_F(MediaCommands, UploadsGoIntoTheAlbumWithTheirContentType) {
  auto phone = stored_phone();
  const struct {
    const char* command;
    const char* name;
    const char* kind;
    const char* type;
  } cases[] = {
      {"push_photo", "a.png", "photo", "image/png"},
      {"push_photo", "b.jpeg", "photo", "image/jpeg"},
      {"push_video", "c.mp4", "video", "video/mp4"},
      {"push_video", "d.MP4", "video", "application/octet-stream"},
  };
  // One phone serves all four rows, so its album grows by one each round. Sizes run from 20000 to
  // 20003, which ties each entry to its own file. The row d.MP4 shows that the type lookup is
  // case-sensitive: it gets application/octet-stream where c.mp4 gets video/mp4.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto path = file(c.name, 20000 + i);
    EXPECT_EQ(call(c.command, {{"serial", phone.udid}, {"path", path}})->value(), "null");
    auto album = sim->phone(phone.udid)->album;
    ASSERT_EQ(album.size(), i + 1);
    EXPECT_EQ(album[i].kind, c.kind);
    EXPECT_EQ(album[i].content_type, c.type);
    EXPECT_EQ(album[i].size, 20000 + i);
  }
}

TEST_F(MediaCommands, UploadFailuresGoToTheStandardOutput) {
  auto phone = stored_phone();
  vantrel_test::LogCapture log;
  testing::internal::CaptureStdout();
  auto missing = (pc.path() / "missing.png").string();
  EXPECT_EQ(call("push_photo", {{"serial", phone.udid}, {"path", missing}})->value(), "null");
  sim->set_agent_fault(phone.udid, "/wda/importVideo", agent_status(404, "no album"));
  EXPECT_EQ(call("push_video", {{"serial", phone.udid}, {"path", file("v.mp4", 10)}})->value(), "null");
  auto out = testing::internal::GetCapturedStdout();

  // Both failures were captured in one string. The text before the first newline belongs to the
  // photo and is compared by its prefix only, leaving the reason open; the remainder must be
  // exactly the video's line.
  auto newline = out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(out.starts_with("推送图片到手机报错：")) << out;
  EXPECT_EQ(out.substr(newline + 1), "推送视频到手机报错：上传失败: 404 Not Found - no album\n");
  // The file is missing, so the photo command gives up before it sends the agent anything.
  EXPECT_TRUE(requests_to(phone.udid, "/wda/importPhoto").empty());
  EXPECT_FALSE(log.contains("报错", command::kLogTarget));
  EXPECT_TRUE(log.contains("设备" + phone.udid + ", 推送图片:" + missing + "到手机", command::kLogTarget));

  // A phone that is not stored: nothing is sent, nothing is printed.
  testing::internal::CaptureStdout();
  EXPECT_EQ(call("push_photo", {{"serial", "nobody"}, {"path", missing}})->value(), "null");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(MediaCommands, LockValuesAndTheLockQuery) {
  auto phone = stored_phone();
  // A phone that is not stored: nothing is sent.
  EXPECT_EQ(call("lock_screen", {{"serial", "nobody"}, {"lock", 1}})->value(), "null");
  EXPECT_EQ(call("screen_locked", {{"serial", "nobody"}})->value(), "false");
  EXPECT_TRUE(sim->agent_requests().empty());

  // Each unlocking value follows a 1, so the phone is locked when it arrives. Without that, the
  // "false" after 2 or 255 would prove nothing, as the phone would already be unlocked.
  const std::pair<int, const char*> locks[] = {{1, "/wda/lock"}, {0, "/wda/unlock"}, {1, "/wda/lock"},
                                               {2, "/wda/unlock"}, {1, "/wda/lock"}, {255, "/wda/unlock"}};
  for (auto [lock, route] : locks) {
    SCOPED_TRACE(lock);
    // Cleared each round because the screen_locked query below also reaches the agent; its request
    // would otherwise count towards the next round's single expected one.
    sim->clear_records();
    EXPECT_EQ(call("lock_screen", {{"serial", phone.udid}, {"lock", lock}})->value(), "null");
    auto sent = sim->agent_requests(phone.udid);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].route, route);
    EXPECT_EQ(sent[0].body, "\"\"");
    EXPECT_EQ(call("screen_locked", {{"serial", phone.udid}})->value(), lock == 1 ? "true" : "false");
  }

  // The loop above ends with 255, so the phone is unlocked and the "true" in the first row can
  // only come from the prepared reply. A missing value, a string or a 500 status all read as
  // false.
  const std::pair<phone_sim::AgentFault, const char*> replies[] = {
      {agent_status(200, R"({"value":true,"sessionId":"s","extra":[1]})", 1), "true"},
      {agent_status(200, R"({"sessionId":"s"})", 1), "false"},
      {agent_status(200, R"({"value":"yes"})", 1), "false"},
      {agent_status(500, R"({"value":true})", 1), "false"},
  };
  for (const auto& [fault, answer] : replies) {
    SCOPED_TRACE(fault.body);
    sim->set_agent_fault(phone.udid, "/wda/locked", fault);
    EXPECT_EQ(call("screen_locked", {{"serial", phone.udid}})->value(), answer);
  }

}
