// What the screens around the phones read from service-sim, through the commands the page calls:
// notices carrying hostile HTML, the ticket desk (lists, the reply tree, filing, replying,
// closing, reopening, a reply of the person in charge pushed as an event), the chat-assistant
// record, the support contacts and the version notice.
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "service_sim/control.hpp"

using namespace account_test;

namespace {

class ServiceScreens : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    sim->with_scenario([&](service_sim::Scenario& s) {
      user = s.demo_user;
      password = s.demo_password;
    });
  }
  void sign_in() { text_of(*call("client_login", {{"userName", user}, {"password", password}})); }
  // The page-chosen request, its reply parsed.
  json request(const std::string& api, json params = json::object()) {
    return json::parse(text_of(*call("tp_common_request", {{"api", api}, {"params", std::move(params)}})));
  }
  json control(const json& command) { return json::parse(service_sim::run_control_command(*sim, command.dump())); }

  std::string user, password;
};

TEST_F(ServiceScreens, NoticesCarryHostileHtmlAndOneForcedNotice) {
  auto reply = request("/queryClientNotice");
  ASSERT_EQ(reply["code"], 100000);
  const auto& list = reply["data"];
  ASSERT_EQ(list.size(), 3u);
  std::string all;
  int forced = 0;
  for (const auto& n : list) {
    for (auto key : {"SourceId", "SourceType", "NoticeTime", "Title", "Content", "IsForce"})
      EXPECT_TRUE(n.contains(key)) << key;
    all += n["Content"].get<std::string>();
    forced += n["IsForce"].get<int>();
  }
  EXPECT_EQ(forced, 1);
  for (auto hostile : {"<script>", "onerror=", "href=\"javascript:", "onclick=", "<iframe", "data:text/html"})
    EXPECT_NE(all.find(hostile), std::string::npos) << hostile;

  // A new notice is kept and announced.
  auto added = control({{"cmd", "add_notice"},
                        {"notice", {{"SourceId", 304}, {"SourceType", 2}, {"NoticeTime", "2026-12-16 10:00:00"},
                                    {"Title", "新通知"}, {"Content", "<p>x</p>"}, {"IsForce", 0}}}});
  ASSERT_EQ(added["ok"], true) << added.dump();
  EXPECT_EQ(request("/queryClientNotice")["data"].size(), 4u);
}

TEST_F(ServiceScreens, TicketDeskServesTheSignedInUsersTickets) {
  // Signed out: the desk refuses.
  EXPECT_EQ(request("/myTicketList")["code"], 100401);

  sign_in();
  auto tickets = request("/myTicketList", {{"page_num", 1}, {"page_size", 100}})["data"]["list"];
  ASSERT_EQ(tickets.size(), 2u);
  EXPECT_EQ(tickets[0]["ticket_id"], 11);
  EXPECT_EQ(tickets[1]["status"], 2);
  EXPECT_EQ(request("/ticketUnreadCount")["data"]["unread_count"], 1);

  // The reply tree's material: 903 answers the nested 902, both under 901; content as sent.
  auto replies = request("/ticketReplyList", {{"ticket_id", 11}})["data"];
  EXPECT_EQ(replies["status"], 1);
  ASSERT_EQ(replies["list"].size(), 3u);
  EXPECT_EQ(replies["list"][2]["parent_id"], 901);
  EXPECT_EQ(replies["list"][2]["reply_to_id"], 902);
  EXPECT_NE(replies["list"][1]["content"].get<std::string>().find("onerror"), std::string::npos);
  EXPECT_EQ(request("/ticketUnreadCount")["data"]["unread_count"], 0);

  // Filing: the promise comes as HTML; the new ticket leads the list with its screenshots.
  auto filed = request("/createTicket", {{"ticket_type", 1}, {"category", 3}, {"content", "闪退"},
                                         {"images", R"(["https://x/a.png","https://x/b.png"])"}});
  ASSERT_EQ(filed["code"], 100000);
  EXPECT_NE(filed["data"]["promise_content"].get<std::string>().find("<script>"), std::string::npos);
  auto id = filed["data"]["ticket_id"].get<std::int64_t>();
  auto first = request("/myTicketList")["data"]["list"][0];
  EXPECT_EQ(first["ticket_id"], id);
  EXPECT_EQ(json::parse(first["images"].get<std::string>()).size(), 2u);
  EXPECT_EQ(request("/createTicket", {{"ticket_type", 1}, {"category", 3}, {"content", "  "}})["code"], 100001);

  // Replying, closing (no reply then), reopening.
  EXPECT_EQ(request("/clientReply", {{"ticket_id", 11}, {"parent_id", 901}, {"reply_to_id", 903},
                                     {"content", "好的"}, {"images", "[]"}})["code"],
            100000);
  auto after = request("/ticketReplyList", {{"ticket_id", 11}})["data"];
  EXPECT_EQ(after["list"].back()["parent_id"], 901);
  EXPECT_EQ(after["status"], 0);
  EXPECT_EQ(request("/closeTicket", {{"ticket_id", 11}})["code"], 100000);
  EXPECT_EQ(request("/clientReply", {{"ticket_id", 11}, {"content", "x"}})["code"], 100001);
  EXPECT_EQ(request("/reopenTicket", {{"ticket_id", 11}})["code"], 100000);
  EXPECT_EQ(request("/ticketReplyList", {{"ticket_id", 11}})["data"]["status"], 0);
  EXPECT_EQ(request("/closeTicket", {{"ticket_id", 999}})["code"], 100001);

  // The person in charge answers a nested reply: it nests under the top reply and counts unread.
  auto staff = control({{"cmd", "staff_reply"}, {"ticket_id", 11}, {"content", "已修复"}, {"reply_to", 902}});
  ASSERT_EQ(staff["ok"], true) << staff.dump();
  EXPECT_EQ(request("/ticketUnreadCount")["data"]["unread_count"], 1);
  auto last = request("/ticketReplyList", {{"ticket_id", 11}})["data"]["list"].back();
  EXPECT_EQ(last["parent_id"], 901);
  EXPECT_EQ(last["sender_type"], 2);
  EXPECT_EQ(control({{"cmd", "staff_reply"}, {"ticket_id", 5}, {"content", "x"}})["ok"], false);
}

TEST_F(ServiceScreens, ChatRecordContactsAndVersionNotice) {
  auto chat = request("/getChatBotClientInfo")["data"];
  EXPECT_TRUE(chat["Token"].get<std::string>().starts_with("chat-"));
  EXPECT_EQ(chat["ID"], 4242);

  auto contacts = json::parse(text_of(*call("get_cs_qr_code_list")));
  std::map<int, std::size_t> entries;
  for (const auto& group : contacts["data"]) {
    auto content = group["Content"].get<std::string>();
    entries[group["ID"].get<int>()] = content.empty() ? 0 : json::parse(content).size();
  }
  EXPECT_EQ(entries, (std::map<int, std::size_t>{{1, 2}, {2, 1}, {3, 1}, {4, 0}}));

  auto notice = json::parse(text_of(*call("version_notice")));
  auto content = notice["data"]["Content"].get<std::string>();
  EXPECT_NE(content.find("修复了已知问题"), std::string::npos);
  EXPECT_NE(content.find("onerror"), std::string::npos);
}

}  // namespace
