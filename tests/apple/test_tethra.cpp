// The helper client against the simulated helper: reply tags as they arrive on the wire, the
// data replies, the builders' udid rule, time limits and many exchanges at once.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "device_link_fixture.hpp"
#include "support/stranger.hpp"
#include "support/log_capture.hpp"

using namespace device_link_test;
using phone_sim::LineFault;

namespace {

// Builds a fault that makes the simulator answer with exactly these bytes, so a test can send a
// missing tag, a cut tag or broken UTF-8 that a well-behaved helper would not produce.
LineFault raw(std::string bytes) {
  LineFault f;
  f.kind = LineFault::Kind::raw;
  f.text = std::move(bytes);
  return f;
}

class Tethra : public DeviceLinkTest {};

// Each reply goes through two paths: send_udid_line, which hands back the text after the tag, and
// the app_launch builder, which reports just success or failure.
TEST_F(Tethra, ReplyTagsAsSentByTheHelper) {
  struct Case {
    std::string reply;
    bool ok;
    std::string text;
  };
  // The tag is the first four bytes and is compared case-sensitively. A short or unmatched tag
  // still counts as success, but its text is dropped: "okayabc" gives "" while "OKAYabc" gives
  // "abc". The index in the UTF-8 error is counted after the tag, so "OKAY\xff" fails at 0.
  const Case cases[] = {
      {"OKAY", true, ""},          {"OKAYabc", true, "abc"},   {"okayabc", true, ""},
      {"FAIL", false, ""},         {"FAILno such app", false, "no such app"},
      {"OKA", true, ""},           {"", true, ""},            {"LISTx\n", true, "x\n"},
      {"DATA  spaced \n", true, "  spaced \n"},                {"STAT", true, ""},
      {"OKAY\xff", false, "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  auto c = client_for("u1");
  for (const auto& k : cases) {
    sim->set_line_fault("APP, LAUNCH", raw(k.reply));
    auto reply = run(tethra::send_udid_line(c, tethra::words::app_launch, {"com.a"}));
    // This must stop the test on a mismatch, because the next line reads either the value or the
    // error depending on k.ok.
    ASSERT_EQ(reply.has_value(), k.ok) << k.reply;
    EXPECT_EQ(k.ok ? *reply : reply.error().message, k.text) << k.reply;
    // The builders drop the text and keep the error.
    auto built = run(tethra::app_launch(c, "com.a"));
    EXPECT_EQ(built.has_value(), k.ok);
  }
  EXPECT_EQ(sim->helper_lines().back().line, "APP, LAUNCH, u1, com.a\n");
}

TEST_F(Tethra, EveryBuilderSendsItsLine) {
  using Builder = asio::awaitable<vantrel_iphone_lib::Result<void>> (*)(tethra::TethraClient, std::string);
  // The builders share one signature, so plain function pointers fit in a table. The client is
  // passed by value and carries the udid that each line shows after its command words.
  const std::pair<Builder, std::string> cases[] = {
      {tethra::app_launch, "APP, LAUNCH, u1, x\n"},
      {tethra::app_launch_tunnel, "APP, LAUNCH_TUNNEL, u1, x\n"},
      {tethra::app_stop, "APP, STOP, u1, x\n"},
      {tethra::app_stop_tunnel, "APP, STOP_TUNNEL, u1, x\n"},
      {tethra::app_install, "APP, INSTALL, u1, x\n"},
      {tethra::app_install_tunnel, "APP, INSTALL_TUNNEL, u1, x\n"},
      {tethra::app_uninstall, "APP, UNINSTALL, u1, x\n"},
      {tethra::app_uninstall_tunnel, "APP, UNINSTALL_TUNNEL, u1, x\n"},
      {tethra::screenshot_save, "SCREENSHOT, SAVE, u1, x\n"},
      {tethra::screenshot_save_tunnel, "SCREENSHOT, SAVE_TUNNEL, u1, x\n"},
  };
  // The "*" fault answers whatever line arrives, so success here doesn't depend on the simulator
  // having a phone "u1".
  sim->set_line_fault("*", raw("OKAY"));
  for (const auto& [builder, line] : cases) {
    // Without this the size check below would also count the lines of earlier builders.
    sim->clear_records();
    EXPECT_TRUE(run(builder(client_for("u1"), "x"))) << line;
    ASSERT_EQ(sim->helper_lines().size(), 1u);
    EXPECT_EQ(sim->helper_lines()[0].line, line);
  }
  // Without a udid nothing is even connected: the simulator sees no line.
  sim->clear_records();
  // The fault above would still answer OKAY, so an error here can come only from the client's own
  // check.
  auto no_udid = run(tethra::app_install(tethra::local_client(), "/x.ipa"));
  EXPECT_EQ(no_udid.error().message, "tethra udid is not null");
  EXPECT_EQ(run(tethra::device_info(tethra::local_client())).error().message, "tethra udid is not null");
  EXPECT_EQ(run(tethra::forward_add(tethra::local_client(), 1, 8100)).error().message, "tethra udid is not null");
  // A field that would break the line is refused before sending, too.
  EXPECT_FALSE(run(tethra::app_launch(client_for("u1"), "com.a\nDEVICE, REBOOT, u1")));
  // The udid is followed by the two ports, so it is not the last field. Sent as it stands, "u1,
  // u2" would read as two fields and push the ports one place along.
  EXPECT_FALSE(run(tethra::forward_add(client_for("u1, u2"), 1, 8100)));
  // Covers all five refused calls since the records were cleared.
  EXPECT_TRUE(sim->helper_lines().empty());
}

TEST_F(Tethra, DeviceInfoListAndVersionClass) {
  phone_sim::PhoneSpec a{.udid = "AAA", .name = "Desk; left", .detail = "d", .version = "16.7.10",
                         .product_type = "iPhone14,2"};
  phone_sim::PhoneSpec b{.udid = "BBB", .name = "Two", .detail = "d", .version = "14", .product_type = "iPhone10,1"};
  sim->add_phone(a);
  sim->add_phone(b);
  // The udid selects one phone, so the badly shifted entry of the other one does not disturb this
  // answer.
  auto info = run(tethra::device_info(client_for("BBB")));
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (tethra::DeviceEntry{"BBB", "Two", "d", "14", "iPhone10,1"}));
  auto list = run(tethra::device_list(tethra::local_client()));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "Desk");  // a ";" in the name shifts the fields, as the helper writes them
  EXPECT_EQ(run(tethra::list_udids(tethra::local_client())), (std::vector<std::string>{"AAA", "BBB"}));
  EXPECT_EQ(run(vantrel_iphone_lib::apple::service::ios_version_class(client_for("BBB"))), 0);
  // Fields are cut at the first four semicolons and trimmed. "AAA;Desk; left;d;16.7.10;iPhone14,2"
  // therefore gives name "Desk", detail "left", version "d", and the rest lands in the product
  // type.
  EXPECT_EQ((*list)[0].detail, "left");
  EXPECT_FALSE(run(vantrel_iphone_lib::apple::service::ios_version_class(client_for("AAA"))));  // version "d"
  EXPECT_EQ(run(tethra::device_info(client_for("ZZZ"))).error().message, "device not found: ZZZ");

  struct Case {
    std::string version;
    int cls;
  };
  // Class 0 is below 15, class 1 runs from 15 up to but not including 17, and class 2 starts at
  // 17. Here -1 means that the call must fail, as for four parts or a part that is not a number.
  for (const Case& c : {Case{"14.8", 0}, Case{"15.0", 1}, Case{"16.7.10", 1}, Case{"17", 2}, Case{"18.1", 2},
                        Case{"16.4.1.2", -1}, Case{"17.a", -1}}) {
    // The phone changes between calls, so the version has to be asked for again each time; a
    // remembered class would fail from the second differing case on.
    sim->edit_phone("BBB", [&](phone_sim::PhoneSnapshot& s) { s.spec.version = c.version; });
    auto cls = run(vantrel_iphone_lib::apple::service::ios_version_class(client_for("BBB")));
    EXPECT_EQ(cls.has_value(), c.cls >= 0) << c.version;
    if (cls) {
      EXPECT_EQ(*cls, c.cls) << c.version;
    }
  }

  // Whole-list faults: the tag alone is an empty list, a blank line fails the whole list.
  sim->set_line_fault("DEVICE, LIST", raw("DATA"));
  EXPECT_TRUE(run(tethra::device_list(tethra::local_client()))->empty());
  // One line end after the tag makes one blank line, which is an error, unlike the bare tag above.
  sim->set_line_fault("DEVICE, LIST", raw("DATA\n"));
  EXPECT_EQ(run(tethra::device_list(tethra::local_client())).error().message, "device list is empty");
  // The entries before and after the blank line are well formed, yet neither is returned.
  sim->set_line_fault("DEVICE, LIST", raw("DATAa;b;c;17;x\r\n\r\nd;e;f;17;y"));
  EXPECT_EQ(run(tethra::device_list(tethra::local_client())).error().message, "device list is empty");
  // Identifiers keep their blanks.
  sim->set_line_fault("LIST", raw("LIST AAA \n\tBBB"));
  // Only the four tag bytes are cut off, so the blank that follows "LIST" becomes part of the
  // first identifier.
  EXPECT_EQ(run(tethra::list_udids(tethra::local_client())), (std::vector<std::string>{" AAA ", "\tBBB"}));
}

TEST_F(Tethra, AppListKeepsOrderAndSkipsBadLines) {
  // Four lines arrive: a good one with blanks around its fields, one with two fields instead of
  // three, an empty one, and one with an extra comma. The second and third are skipped without
  // failing the list, unlike in a device list.
  sim->set_line_fault("APP, LIST", raw("DATA com.b , B app , 2.0 \ncom.short,x\n\ncom.a,A,1.0,beta\r\n"));
  auto apps = run(tethra::app_list(client_for("u1")));
  ASSERT_TRUE(apps);
  // The order is that of the reply, not sorted. The icon stays empty because the line carries
  // none, and text after the second comma all belongs to the version, giving "1.0,beta".
  EXPECT_EQ(*apps, (std::vector<tethra::AppInfo>{{"com.b", "B app", "", "2.0"}, {"com.a", "A", "", "1.0,beta"}}));
  EXPECT_EQ(sim->helper_lines().back().line, "APP, LIST, u1\n");
  EXPECT_EQ(run(tethra::app_list(tethra::local_client())).error().message, "tethra udid is not null");
}

TEST_F(Tethra, StalledRefusedAndOversizedExchangesFail) {
  auto s = tethra::settings();
  // Kept short so that the stalled exchange ends quickly; the error text below repeats this value.
  s.line_timeout = 300ms;
  s.reply_limit = 1000;
  tethra::set_settings(s);

  LineFault stall;
  stall.kind = LineFault::Kind::stall;
  sim->set_line_fault("LIST", stall);
  auto stalled = run(tethra::list_udids(tethra::local_client()));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message, "the helper did not answer within 300 ms");

  // The long lines get their own, longer limit.
  s.long_line_timeout = 5s;
  // s is a copy, so the new limit takes effect only once it is handed over again.
  tethra::set_settings(s);
  LineFault slow;
  slow.kind = LineFault::Kind::delay;
  // The delay lies between the two limits, 300 ms and 5 s, so an answer can arrive only if FILE,
  // PULL is timed by the longer one.
  slow.delay = 600ms;
  sim->set_line_fault("FILE, PULL", slow);
  auto pulled = run(tethra::send_udid_line(client_for("nope"), tethra::words::file_pull, {"/a", "/tmp/b"}));
  EXPECT_EQ(pulled.error().message, "device not found: nope");  // answered, not timed out

  // The reply is 2004 bytes with its tag, about twice the limit set above.
  sim->set_line_fault("DEVICE, LIST", raw("DATA" + std::string(2000, 'x')));
  EXPECT_EQ(run(tethra::device_list(tethra::local_client())).error().message,
            "the helper's reply exceeds 1000 bytes");

  LineFault closed;
  closed.kind = LineFault::Kind::close;
  sim->set_line_fault("STAT", closed);
  EXPECT_EQ(run(tethra::send_command(tethra::local_client(), "STAT\n")), "");  // closed at once: empty reply

  auto refused = tethra::local_client();
  // Nothing listens on this port, so the connection is refused at once and the system's own error
  // text comes through.
  refused.port = free_port();
  EXPECT_EQ(run(tethra::send_command(refused, "LIST\n")).error().message, "Connection refused");
}

// A process of another user on the helper's port is not the helper: it is named in the error
// and gets no line (the page's file pushes carry paths under root's home).
TEST_F(Tethra, AStrangersProcessOnTheHelperPortGetsNoLine) {
  if (!vantrel_test::can_be_stranger()) GTEST_SKIP() << "needs root to run a process of another user";
  // The lambda runs in the other user's process and talks to the test through the report
  // descriptor: first the port, then one byte count for each connection.
  vantrel_test::Stranger stranger([](int report) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    // The port stays zero from the initialiser, so the kernel picks a free one, which getsockname
    // reads back.
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    // Listening starts before the port is reported, so the test cannot try to connect too early.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0) return 1;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    std::uint16_t port = ntohs(at.sin_port);
    (void)!::write(report, &port, sizeof port);
    // Every connection: how many bytes came before it closed.
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      std::uint32_t got = 0;
      char buffer[4096];
      // Reads until the client closes or an error occurs, so a count is reported only when no more
      // bytes can follow.
      for (ssize_t n; (n = ::read(c, buffer, sizeof buffer)) > 0;) got += static_cast<std::uint32_t>(n);
      ::close(c);
      (void)!::write(report, &got, sizeof got);
    }
  });
  // The reads must follow the order and widths of the writes: a 16-bit port first, then 32-bit
  // counts.
  auto port = stranger.read<std::uint16_t>();
  ASSERT_TRUE(port);
  auto reply = run(tethra::send_command(tethra::TethraClient{"127.0.0.1", "u1", *port},
                                        "FILE, PUSH, u1, /root/.ssh/id_rsa, /Docs/k\n"));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message.find("is held by a process of another user (uid 64321)"), std::string::npos)
      << reply.error().message;
  // A count arrives only after a connection was accepted and closed. Zero thus shows that the
  // client did connect, but gave up before sending its line.
  EXPECT_EQ(stranger.read<std::uint32_t>(), 0u);
}

TEST_F(Tethra, HundredParallelExchanges) {
  for (const char* udid : {"A", "B"}) {
    phone_sim::PhoneSpec spec;
    spec.udid = udid;
    sim->add_phone(spec);
  }
  std::vector<std::future<vantrel_iphone_lib::Result<std::vector<std::string>>>> all;
  // All exchanges are started before any is waited for; waiting inside this loop would run them
  // one after another.
  for (int i = 0; i < 100; ++i)
    all.push_back(asio::co_spawn(pool.executor(), tethra::list_udids(tethra::local_client()), asio::use_future));
  int ok = 0;
  for (auto& f : all) {
    // The time limit turns a hanging exchange into a failure, where get() alone would block.
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    auto r = f.get();
    // Both phones must be in each answer, so a cut or mixed-up reply is not counted.
    if (r && r->size() == 2) ++ok;
  }
  EXPECT_EQ(ok, 100);
  // One line per call: no exchange was repeated or answered from another's reply.
  EXPECT_EQ(sim->counters()["LIST"], 100u);
}

}  // namespace
