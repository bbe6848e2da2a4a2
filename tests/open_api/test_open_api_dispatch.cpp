// The reader of a connection over real sockets: requests and their replies, every kind of frame,
// the page's announcement and its answers, and the ends of a connection.
#include "open_api_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace vantrel_test;

const std::string kSuccess = R"({"code":10000,"message":"SUCCESS","data":null})";

using OpenApiDispatch = OpenApiFixture;

TEST_F(OpenApiDispatch, RequestsAreReadMatchedCheckedAndAnswered) {
  start();
  auto ws = script();
  struct Case {
    const char* text;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"action":"StartApp","devices":"S1,S2","data":null})", kSuccess},
      {R"(["startapp","S1",{"app":""}])", fail("app不能为空")},
      {R"({"action":"addTAG","data":{"name":"全部手机"}})", fail("请求参数错误")},
      {R"({"action":"screen"})", fail("设备不能为空")},
      {R"({"action":"getglobalclipboard","devices":""})", fail("设备不能为空")},
      {R"({"action":" list"})", fail("无效的action")},
      {R"({"action":"list "})", fail("无效的action")},
      {R"({"devices":"all"})", fail("无效的action")},
      {R"({"action":"nosuch"})", fail("无效的action")},
      {"plain words", fail("无效的请求参数")},
      {R"({"action":"list"} {})", fail("无效的请求参数")},
      {R"({"action":"list","action":"list"})", fail("无效的请求参数")},
      {R"({"action":"list","devices":1})", fail("无效的请求参数")},
      {R"({"action":"nosuch"})", fail("无效的action")},  // still usable after all of them
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ask(*ws, c.text), c.reply);
  }
}

TEST_F(OpenApiDispatch, EveryFrameKindIsReadAsTextInArrivalOrder) {
  start();
  auto ws = script();
  auto next_text = [&] {
    for (;;) {
      auto frame = ws->read();
      if (!frame) return std::string("<nothing>");
      if (frame->opcode == RawWs::kText) return frame->payload;
    }
  };
  // A ping with an empty payload is the empty text; its pong comes too.
  ASSERT_TRUE(ws->send(RawWs::kPing, ""));
  auto pong = ws->read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, RawWs::kPong);
  EXPECT_EQ(ws->read_text(), fail("无效的请求参数"));
  // Pings, pongs and binary messages carry requests like text messages.
  ASSERT_TRUE(ws->send(RawWs::kPing, R"({"action":"STARTAPP","devices":"S1"})"));
  EXPECT_EQ(next_text(), kSuccess);
  ASSERT_TRUE(ws->send(RawWs::kPong, R"({"action":"screen"})"));
  EXPECT_EQ(next_text(), fail("设备不能为空"));
  ASSERT_TRUE(ws->send(RawWs::kBinary, R"({"action":"nosuch"})"));
  EXPECT_EQ(next_text(), fail("无效的action"));
  // Payloads that are not UTF-8 get no answer: the next answer is the next request's.
  ASSERT_TRUE(ws->send(RawWs::kBinary, "\xff\xfe{}"));
  ASSERT_TRUE(ws->send(RawWs::kPing, "\xc3"));
  ASSERT_TRUE(ws->send_text(R"({"action":"screen"})"));
  EXPECT_EQ(next_text(), fail("设备不能为空"));
  // A control frame between the fragments of a message is read before the message.
  ASSERT_TRUE(ws->send(RawWs::kText, R"({"action":)", false));
  ASSERT_TRUE(ws->send(RawWs::kPong, R"({"action":"nosuch"})"));
  ASSERT_TRUE(ws->send(RawWs::kContinuation, R"("screen"})"));
  EXPECT_EQ(next_text(), fail("无效的action"));
  EXPECT_EQ(next_text(), fail("设备不能为空"));
}

TEST_F(OpenApiDispatch, ACloseFramesReasonIsHandledThenTheConnectionEnds) {
  LogCapture log;
  start();
  auto ws = script();
  auto other = script();
  ASSERT_TRUE(ws->send_close(R"({"action":"nosuch"})"));
  EXPECT_TRUE(log.wait_for(R"(receive websocket request, text:{"action":"nosuch"})"));
  // The server answers the close; the client then closes its end, as clients do.
  std::optional<RawWs::Frame> frame;
  while ((frame = ws->read()) && frame->opcode != RawWs::kClose) {
  }
  ASSERT_TRUE(frame);
  ws.reset();
  EXPECT_TRUE(log.wait_for(R"(channel ConnectionId("0") is removed)"));
  EXPECT_EQ(api->connection_count(), 1u);
  EXPECT_EQ(ask(*other, R"({"action":"nosuch"})"), fail("无效的action"));
}

TEST_F(OpenApiDispatch, OnlyAConnectionFromThePagesOriginBecomesThePage) {
  LogCapture log;
  start();
  EXPECT_EQ(api->web_connection_id_text(), "");
  auto s = script();  // "0"
  EXPECT_EQ(ask(*s, kAnnounce), fail("无效的action"));
  EXPECT_TRUE(log.contains("web_conn_request refused: connection 0"));
  EXPECT_EQ(api->web_connection_id_text(), "");
  // Still a client: its requests are dispatched.
  EXPECT_EQ(ask(*s, R"({"action":"nosuch"})"), fail("无效的action"));

  auto page = connect(kPageOrigin);  // "1"
  EXPECT_EQ(ask(*page, R"({"action":"Web_Conn_Request"})"), kAnnounced);
  EXPECT_EQ(api->web_connection_id_text(), "1");
  EXPECT_TRUE(log.contains("web_conn_request: web websocket connected 1 .. "));
  // From now on its messages are the page's answers: a request is no ToResult and is answered
  // with the prepared success.
  EXPECT_EQ(ask(*page, R"({"action":"nosuch"})"), kSuccess);
  EXPECT_EQ(ask(*page, kAnnounce), kSuccess);

  // A second page takes over; the first keeps reading answers.
  auto second = page_connection();
  EXPECT_EQ(api->web_connection_id_text(), "2");
  EXPECT_EQ(ask(*page, "x"), kSuccess);
  // The page's connection ends: its id stays (relays for it are then dropped).
  second.reset();
  EXPECT_TRUE(log.wait_for(R"(channel ConnectionId("2") is removed)"));
  EXPECT_EQ(api->web_connection_id_text(), "2");
}

TEST_F(OpenApiDispatch, ThePagesAnswersGoBackToTheClientThatAsked) {
  LogCapture log;
  start();
  auto page = page_connection();  // "0"
  auto client = script();         // "1"
  auto answer = [](std::string from, bool is_from, std::string response) {
    return R"({"from":")" + from + R"(","to":"0","is_recv":true,"is_from":)" + (is_from ? "true" : "false") +
           R"(,"select_devices":null,"request":{"action":"gettags","devices":"","data":{"key":"k"}},"reissue":null,)"
           R"("response":)" + response + "}";
  };
  page->send_text(answer("1", false, R"({"code":10000,"message":"SUCCESS","data":[{"b":1,"a":"标签"}]})"));
  EXPECT_EQ(client->read_text(), R"({"code":10000,"message":"SUCCESS","data":[{"a":"标签","b":1}]})");
  // A code the page sets is passed on.
  page->send_text(answer("1", false, R"({"code":500,"message":"boom","data":null})"));
  EXPECT_EQ(client->read_text(), R"({"code":500,"message":"boom","data":null})");
  // An answer marked is_from is dropped; one for a client that is gone is dropped after a log line.
  page->send_text(answer("1", true, R"({"code":1,"message":"dropped","data":null})"));
  page->send_text(answer("9", false, R"({"code":1,"message":"nobody","data":null})"));
  EXPECT_TRUE(log.wait_for("Source channel information not found 9"));
  page->send_text(answer("1", false, R"({"code":2,"message":"after","data":null})"));
  EXPECT_EQ(client->read_text(), R"({"code":2,"message":"after","data":null})");
  // A page text that is no answer gets the prepared success, and nothing reaches a client.
  EXPECT_EQ(ask(*page, "not json"), kSuccess);
}

TEST_F(OpenApiDispatch, WhileClosedAnIdleConnectionStaysAndEndsAfterItsNextMessage) {
  LogCapture log;
  start();
  auto ws = script();
  auto other = script();
  api->open_api_ws_closed();
  EXPECT_EQ(api->connection_count(), 2u);
  EXPECT_FALSE(ws->read(100ms));  // nothing happens to an idle connection
  EXPECT_EQ(ask(*ws, R"({"action":"nosuch"})"), fail("无效的action"));
  EXPECT_TRUE(ws->closed_by_peer());
  EXPECT_TRUE(eventually([&] { return api->connection_count() == 1; }));
  EXPECT_TRUE(log.contains("=====> receive websocket request is closed!"));
  EXPECT_TRUE(log.contains(R"(channel ConnectionId("0") is removed)"));
}

}  // namespace
