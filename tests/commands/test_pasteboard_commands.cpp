// Pasteboard and text input through the simulated phones' agents: the requests' exact bodies,
// the answers, phones that are not stored, and one typing per phone at a time.
#include <gtest/gtest.h>

#include "apple/command/common.hpp"
#include "command_fixture.hpp"
#include "support/log_capture.hpp"

using namespace command_test;
namespace command = vantrel_iphone_lib::apple::command;

// Sends the text commands to a simulated phone and compares the requests its agent received, as
// well as the answers. Most answers are the same on success and failure, so the recorded requests,
// the log and the record's text_busy flag carry the proof. That flag is shared between the command
// and the test: paste_text holds it while typing, and a second typing for the same phone is
// refused while it is set.
class PasteboardCommands : public CommandTest {};

TEST_F(PasteboardCommands, PushAndPullRoundTrip) {
  auto phone = stored_phone();
  // Quotes, a newline, a backslash and multi-byte characters: the text comes back intact only if
  // each step escapes and decodes the JSON correctly.
  const std::string text = "line \"one\"\nline two \\ 中文";
  EXPECT_EQ(call("push_pasteboard", {{"serial", phone.udid}, {"text", text}})->value(), "null");
  EXPECT_EQ(sim->phone(phone.udid)->pasteboard, text);
  auto pushed = requests_to(phone.udid, "/session/{sid}/wda/pushPasteboard");
  ASSERT_EQ(pushed.size(), 1u);
  // Requests are looked up by the route pattern with {sid}; the target shows that the phone's real
  // session id was filled in.
  EXPECT_EQ(pushed[0].target, "/session/" + phone.sid + "/wda/pushPasteboard");
  EXPECT_EQ(json::parse(pushed[0].body), json({{"value", text}}));

  // The agent's whole reply, unparsed.
  auto pulled = call("pull_pasteboard", {{"serial", phone.udid}});
  // Parsed twice: the answer is a JSON string, and its content is the agent's reply, itself JSON.
  auto reply = json::parse(json::parse(pulled->value()).get<std::string>());
  EXPECT_EQ(reply["value"], text);
  EXPECT_EQ(reply["sessionId"], phone.sid);
  auto pull = requests_to(phone.udid, "/session/{sid}/wda/pullPasteboard");
  ASSERT_EQ(pull.size(), 1u);
  EXPECT_EQ(pull[0].body, "\"\"");
}

TEST_F(PasteboardCommands, CopyPasteAndReturnSendTheirFixedBodies) {
  auto phone = stored_phone();
  EXPECT_EQ(call("copy", {{"serial", phone.udid}})->value(), "null");
  EXPECT_EQ(call("paste", {{"serial", phone.udid}})->value(), "null");
  EXPECT_EQ(call("input_enter", {{"serial", phone.udid}})->value(), "1");
  for (const char* route : {"/session/{sid}/wda/copy", "/session/{sid}/wda/paste"}) {
    auto r = requests_to(phone.udid, route);
    ASSERT_EQ(r.size(), 1u) << route;
    EXPECT_EQ(r[0].body, "\"\"");
  }
  auto keys = requests_to(phone.udid, "/wda/actionKeys");
  ASSERT_EQ(keys.size(), 1u);
  // Compared as parsed JSON, so spacing does not matter. The \r in the raw literal is a JSON
  // escape and becomes one carriage return.
  EXPECT_EQ(json::parse(keys[0].body), json::parse(R"({"value":["\r"]})"));
}

TEST_F(PasteboardCommands, UnknownPhonesAndFailingAgentsGetTheNeutralAnswers) {
  auto phone = stored_phone();
  vantrel_test::LogCapture log;
  // The table is run twice, first with an unknown serial and then with a failing agent, and the
  // caller must get the same answer in both cases.
  const std::pair<const char*, const char*> neutral[] = {
      {"push_pasteboard", "null"}, {"pull_pasteboard", "\"\""}, {"copy", "null"},
      {"paste", "null"},           {"paste_text", "null"},      {"input_enter", "1"},
  };
  for (auto [name, answer] : neutral) {
    SCOPED_TRACE(name);
    // The arguments cover what any command in the table reads, so one object serves them all.
    auto a = call(name, {{"serial", "not-stored"}, {"text", "t"}, {"message", "m"}});
    EXPECT_TRUE(a->ok());
    EXPECT_EQ(a->value(), answer);
  }
  EXPECT_TRUE(sim->agent_requests().empty());

  sim->set_agent_fault(phone.udid, "*", agent_status(500, "{}"));
  for (auto [name, answer] : neutral) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name, {{"serial", phone.udid}, {"text", "t"}, {"message", "m"}})->value(), answer);
  }
  // Only the pull logs its failure.
  EXPECT_EQ(log.count("", command::kLogTarget) - log.count("设备", command::kLogTarget), 1u);
  // This is the one line left once those containing 设备 are subtracted above.
  EXPECT_TRUE(log.contains("拉取手机粘贴板到电脑错误:HTTP POST 请求失败，状态码：500 Internal Server Error",
                           command::kLogTarget));
  // A failed typing must release the flag too, or later paste_text calls for this phone would be
  // refused.
  EXPECT_FALSE(phone.record->text_busy.load());
}

TEST_F(PasteboardCommands, PasteTextTypesTheWholeMessageOnceAtATime) {
  auto phone = stored_phone();
  // Picks the i-th typing request in recorded order; at() throws if there are too few, so a
  // missing request fails the test.
  auto body = [&](std::size_t i) { return json::parse(requests_to(phone.udid, "/wda/actionKeys").at(i).body); };

  EXPECT_EQ(call("paste_text", {{"serial", phone.udid}, {"message", "two words"}})->value(), "null");
  EXPECT_EQ(body(0), json::parse(R"({"value":["two words"],"frequency":30})"));
  // An empty message is not skipped: it is sent as a list holding one empty string.
  EXPECT_EQ(call("paste_text", {{"serial", phone.udid}, {"message", ""}})->value(), "null");
  EXPECT_EQ(body(1), json::parse(R"({"value":[""],"frequency":30})"));

  // While one typing runs, a second for the same phone is refused at once and sends nothing.
  vantrel_test::LogCapture log;
  sim->set_agent_fault(phone.udid, "/wda/actionKeys", agent_delay(1500ms, 1));
  auto first = start_call("paste_text", {{"serial", phone.udid}, {"message", "first"}});
  // The second call must not start before the first holds the flag, or it could be the one that
  // gets to type.
  ASSERT_TRUE(vantrel_test::eventually([&] { return phone.record->text_busy.load(); }));
  auto second = call("paste_text", {{"serial", phone.udid}, {"message", "second"}});
  EXPECT_EQ(second->value(), "null");
  // The first is still open here, so the second was answered without waiting for it.
  EXPECT_FALSE(first->answered());
  EXPECT_EQ(log.count("设备" + phone.udid + ", 正在执行粘贴中...", command::kLogTarget), 1u);
  ASSERT_TRUE(first->wait());
  // The flag is already clear when the answer arrives, so the third call can follow directly.
  EXPECT_FALSE(phone.record->text_busy.load());

  EXPECT_EQ(call("paste_text", {{"serial", phone.udid}, {"message", "third"}})->value(), "null");
  // The delayed request was answered in place of being carried out; what matters is what was sent.
  // (The simulator records a held request once it has answered it.)
  ASSERT_TRUE(vantrel_test::eventually([&] { return requests_to(phone.udid, "/wda/actionKeys").size() >= 4; }));
  std::vector<std::string> sent;
  for (const auto& r : requests_to(phone.udid, "/wda/actionKeys")) sent.push_back(json::parse(r.body)["value"][0]);
  // "second" is absent, which shows that the refused text was dropped and not queued for later.
  EXPECT_EQ(sent, (std::vector<std::string>{"two words", "", "first", "third"}));
}
