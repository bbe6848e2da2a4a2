// The writer of a connection, fed through open_api_send_message as the reader and the page relay
// feed it: the page form with its follow-ups and their pauses, the client form with the device
// list of "list", and a client that stops reading, which must not hold up the page.
#include "open_api/records.hpp"
#include "open_api_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace vantrel_test;
using namespace vantrel_iphone_lib;
using nlohmann::json;
using open_api::ToResult;
using open_api::WsRequest;
using open_api::WsResponse;

const std::string kSuccess = R"({"code":10000,"message":"SUCCESS","data":null})";

class OpenApiWriter : public OpenApiFixture {
 protected:
  void SetUp() override {
    OpenApiFixture::SetUp();
    Settings settings;
    settings.sleep = gate.sleeper();
    start(settings);
    page = page_connection();  // "0"
    client = script();         // "1"
  }

  void send(ToResult m) { run_blocking(pool.executor(), api->open_api_send_message(std::move(m), "1")); }

  // A request relayed to the page, as the relay builds it.
  static ToResult relay(std::string action, json data, std::optional<WsRequest> reissue = std::nullopt) {
    ToResult r;
    r.from = "1";
    r.to = "0";
    r.is_recv = true;
    r.is_from = false;
    r.request = {std::move(action), "S1", std::move(data)};
    r.reissue = std::move(reissue);
    r.response = WsResponse::success();
    return r;
  }
  // The page's answer to `r` carrying `data`.
  static std::string answer(ToResult r, json data) {
    r.is_recv = false;
    r.response.data = std::move(data);
    return open_api::to_json_text(r);
  }
  // Nothing else reaches the page before a marker sent now.
  void expect_nothing_more_for_page() {
    ToResult marker;
    marker.from = marker.to = "0";
    marker.is_from = true;
    marker.response = WsResponse::fail("marker");
    send(marker);
    EXPECT_EQ(page->read_text(), fail("marker"));
  }

  GatedSleep gate;
  std::unique_ptr<RawWs> page;
  std::unique_ptr<RawWs> client;
};

TEST_F(OpenApiWriter, ThePageGetsTheWholeRecordAfterItsDeviceSelection) {
  auto r = relay("list", {{"key", "storage.devicesStore.deviceList"}, {"type", "get"}});
  send(r);
  EXPECT_EQ(page->read_text(), open_api::to_json_text(r));
  expect_nothing_more_for_page();

  r.select_devices = "all";
  send(r);
  EXPECT_EQ(page->read_text(), R"({"key":"storage.deviceStore.setSelectDevice","params":"[all, true]"})");
  EXPECT_EQ(page->read_text(), open_api::to_json_text(r));

  // A record that is no request for the page reaches it in the client form: its reply alone.
  r.is_recv = false;
  r.from = r.to = "0";
  r.is_from = true;
  send(r);
  EXPECT_EQ(page->read_text(), kSuccess);
  // And a request record for a connection that is not the page's is written as its reply too.
  auto other = relay("list", json::object());
  other.from = "0";
  other.to = "1";
  send(other);
  EXPECT_EQ(client->read_text(), kSuccess);
}

TEST_F(OpenApiWriter, AKeyPressIsFollowedByItsReleaseAfterAPause) {
  auto r = relay("PushEvent", {{"key", "openApi.pushEvent"},
                               {"params", R"(["S1",[0, 0, 0, 0, 0, 187, 0, 0, 0, 0, 0, 0, 0, 0],[4, 0]])"},
                               {"type", "1"},
                               {"extra", 1}});
  send(r);
  EXPECT_EQ(page->read_text(), open_api::to_json_text(r));
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  EXPECT_EQ(gate.asked(), std::vector<std::chrono::milliseconds>{50ms});
  gate.open();
  auto twin = r;
  twin.request.data = json{{"key", "openApi.pushEvent"},
                           {"params", R"(["S1",[0, 1, 0, 0, 0, 187, 0, 0, 0, 0, 0, 0, 0, 0],[4, 1]])"},
                           {"type", "1"}};
  EXPECT_EQ(page->read_text(), open_api::to_json_text(twin));

  // Data that is no relay data: the release goes out as a copy, after an error line.
  LogCapture log;
  auto odd = relay("pushevent", json::array({1}));
  send(odd);
  EXPECT_EQ(page->read_text(), open_api::to_json_text(odd));
  EXPECT_EQ(page->read_text(), open_api::to_json_text(odd));
  EXPECT_TRUE(log.contains("快捷操作抬起操作失败", "vantrel_iphone_lib::open_api::service"));
}

TEST_F(OpenApiWriter, ScrollsRepeatAndAClickIsReleasedAfterAPause) {
  gate.open();
  struct Case {
    json data;
    std::optional<WsRequest> reissue;
    int frames;  // record frames the page gets
  };
  const WsRequest release{"pointerevent", "S1", json{{"action_type", "10"}, {"params", "up"}}};
  const Case cases[] = {
      {{{"action_type", "4"}, {"key", "openApi.controlWheels"}}, std::nullopt, 4},
      {{{"action_type", "5"}}, release, 4},
      {{{"action_type", "10"}, {"params", "down"}}, release, 2},
      {{{"action_type", "10"}}, std::nullopt, 1},
      {{{"action_type", 4}}, std::nullopt, 1},  // not a text
      {{{"key", "openApi.mockSwipeUp"}}, release, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    auto r = relay("pointerevent", c.data, c.reissue);
    send(r);
    for (int i = 0; i < c.frames; ++i) {
      auto want = r;
      if (c.frames == 2 && i == 1) want.request.data = c.reissue->data;
      EXPECT_EQ(page->read_text(), open_api::to_json_text(want)) << "frame " << i;
    }
    expect_nothing_more_for_page();
  }
  // The click's release waited the follow-up pause; scrolls do not wait.
  EXPECT_EQ(gate.asked(), (std::vector<std::chrono::milliseconds>{50ms, 50ms}));
}

TEST_F(OpenApiWriter, AClientGetsThePagesDeviceListInItsOwnForm) {
  LogCapture log;
  const json devices = json::parse(R"([{"serial":"S1","width":1170,"extra":[1],"connectTime":5}])");
  const std::string converted =
      R"({"code":10000,"message":"SUCCESS","data":[{"connectTime":5,"height":0,"hide":false,"intranetIp":"",)"
      R"("mode":0,"model":"","name":"","onlySerial":"","serial":"S1","sort":0,"sourceHeight":0,"sourceWidth":0,)"
      R"("width":1170}]})";
  struct Case {
    std::string action;
    json data;
    std::string reply;
  };
  const Case cases[] = {
      {"list", devices, converted},
      // Only the exact action is converted.
      {"LIST", devices, R"({"code":10000,"message":"SUCCESS","data":)" + devices.dump() + "}"},
      // A list that does not read is sent unchanged.
      {"list", json{{"serial", "S1"}}, R"({"code":10000,"message":"SUCCESS","data":{"serial":"S1"}})"},
      {"list", json::array({1}), R"({"code":10000,"message":"SUCCESS","data":[1]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.data.dump());
    page->send_text(answer(relay(c.action, json{{"key", "storage.devicesStore.deviceList"}}), c.data));
    EXPECT_EQ(client->read_text(), c.reply);
  }
  EXPECT_EQ(log.count("转换设备列表失败：", "vantrel_iphone_lib::open_api::service"), 2u);
}

TEST_F(OpenApiWriter, AClientThatStopsReadingDoesNotHoldUpThePagesAnswersToOthers) {
  LogCapture log;
  auto stuck = script();  // "2"
  stuck->shrink_receive_buffer();
  auto big = json(std::string(256 * 1024, 'x'));
  auto for_stuck = relay("gettags", json::object());
  for_stuck.from = "2";
  // Enough for the stuck client's socket, then its channel, to fill up; the rest is dropped.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(page->send_text(answer(for_stuck, big)));
  EXPECT_TRUE(log.wait_for("open api connection 2 does not read its messages", 20s));
  page->send_text(answer(relay("gettags", json::object()), json::array({"tag"})));
  EXPECT_EQ(client->read_text(), R"({"code":10000,"message":"SUCCESS","data":["tag"]})");
}

}  // namespace
