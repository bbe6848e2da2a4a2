// The actions handed to the page, checked against the table of page frames in
// data/page_frames.json: for each request a script sends, the frames the page's connection gets
// (with the pauses before them), what the script gets at once, and what it gets once the page
// has answered. Refused requests reach the page with nothing.
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "open_api/records.hpp"
#include "open_api_phones_fixture.hpp"

namespace {

using namespace vantrel_test;
using namespace vantrel_iphone_lib;
using nlohmann::json;

// Sent after every row: once its record reaches the page, everything of the row has.
constexpr const char* kMarker = R"({"action":"addtag","data":{"name":"§"}})";
constexpr const char* kSuccess = R"({"code":10000,"message":"SUCCESS","data":null})";

json load_table() {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/tests/open_api/data/page_frames.json");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

class OpenApiRelay : public OpenApiPhonesFixture {
 protected:
  void SetUp() override {
    OpenApiPhonesFixture::SetUp();
    if (HasFatalFailure()) return;
    for (const auto* udid : {"P1", "P2"}) {
      phone_sim::PhoneSpec spec;
      spec.udid = udid;
      add_phone(spec);
    }
    Settings settings;
    settings.sleep = gate.sleeper();
    start(settings);
    page = page_connection();  // "0"
    client = script();         // "1"
  }

  // The page's frames up to the marker's record, each with the pause the writer took before it.
  json page_frames() {
    json frames = json::array();
    std::size_t pause = 0;
    for (int idle = 0; idle < 400; ++idle) {  // 20 s without the marker fails the test
      if (gate.waiting() > 0) {
        // The writer is in a pause: what it sent before is here already and comes first.
        while (auto sent = page->read(std::chrono::milliseconds(100))) {
          if (sent->payload.find(R"(\"§\")") != std::string::npos) {
            ADD_FAILURE() << "the marker came while the writer paused";
            return frames;
          }
          frames.push_back({{"pause_ms", pause}, {"frame", sent->payload}});
          pause = 0;
        }
        pause = static_cast<std::size_t>(gate.asked().back().count());
        gate.release();
      }
      auto frame = page->read(std::chrono::milliseconds(50));
      if (!frame) continue;
      if (frame->payload.find(R"(\"§\")") != std::string::npos) return frames;
      frames.push_back({{"pause_ms", pause}, {"frame", frame->payload}});
      pause = 0;
      idle = 0;
    }
    ADD_FAILURE() << "the marker never reached the page";
    return frames;
  }

  GatedSleep gate;
  std::unique_ptr<RawWs> page;
  std::unique_ptr<RawWs> client;
};

TEST_F(OpenApiRelay, ThePageGetsTheFramesOfTheTableAndTheScriptItsReplies) {
  auto table = load_table();
  ASSERT_FALSE(table["rows"].empty());
  for (const auto& row : table["rows"]) {
    SCOPED_TRACE(row["name"].get<std::string>());
    client->send_text(row["request"].get<std::string>());
    client->send_text(kMarker);
    if (row.contains("script_at_once")) {
      EXPECT_EQ(client->read_text(), row["script_at_once"].get<std::string>());
    }
    EXPECT_EQ(client->read_text(), kSuccess);  // the marker's
    auto frames = page_frames();
    EXPECT_EQ(frames, row["page"]);
    if (row.contains("page_answer")) {
      // The page sends the last record back with its result, as the page's bridge does.
      ASSERT_FALSE(frames.empty());
      auto record = open_api::parse_to_result(frames.back()["frame"].get<std::string>());
      ASSERT_TRUE(record);
      auto response = model::read_ws_response(json::parse(row["page_answer"].get<std::string>()));
      ASSERT_TRUE(response);
      record->response = *response;
      page->send_text(open_api::to_json_text(*record));
      EXPECT_EQ(client->read_text(), row["script_after_answer"].get<std::string>());
    }
  }
  // Nothing is left over for either side.
  EXPECT_EQ(ask(*client, R"({"action":"nosuch"})"), fail("无效的action"));
}

}  // namespace
