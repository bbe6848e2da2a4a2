// The control messages inside a KeyEvent, byte for byte as the page sends them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "apple/client/control_message.hpp"

namespace client = vantrel_iphone_lib::apple::client;
using Bytes = std::vector<std::uint8_t>;

TEST(ControlMessage, ReadsEveryKind) {
  struct Case {
    Bytes bytes;
    std::optional<client::ControlMessage> expected;
  };
  const Case cases[] = {
      // HOME down as the page sends it.
      {{0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0x10, 0x00}, client::KeyReport{0, 3, 0x1000}},
      {{0, 1, 0, 0, 0, 29, 9, 9, 9, 9, 0, 0x20, 0x10, 0x00}, client::KeyReport{1, 29, 0x201000}},
      {{1, 0, 0, 0, 2, 'h', 'i'}, client::TextReport{"hi"}},
      {{1, 0, 0, 0, 2, 'h', 'i', 'x'}, client::TextReport{"hi"}},  // bytes past n are not read
      {{1, 0, 0, 0, 3, 'a', 0xff, 'b'}, client::TextReport{"a\xEF\xBF\xBD" "b"}},
      {{1, 0, 0, 0, 0}, client::TextReport{""}},
      // A touch as the page sends it (32 bytes): pointer id, x 300, y 600, frame 88 x 192.
      {{2, 2, 0x12, 0x34, 0x56, 0x78, 0x87, 0x65, 0x43, 0x21, 0, 0, 1, 44, 0, 0, 2, 88, 0, 88, 0, 192,
        0xff, 0xff, 0, 0, 0, 1, 0, 0, 0, 1},
       client::TouchReport{2, 300, 600, 88, 192}},
      {{3, 0, 0, 0, 10, 0, 0, 0, 20, 0, 88, 0, 192, 0, 0, 0x7f, 0xff, 0, 0, 0, 0}, client::ScrollReport{0x7FFF}},
      {{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x01}, client::ScrollReport{0x8001}},
      {{4, 0}, client::OtherMessage{4}},
      {{9}, client::OtherMessage{9}},
  };
  for (const auto& c : cases) {
    auto got = client::parse_control_message(c.bytes);
    EXPECT_EQ(got, c.expected) << "kind " << int(c.bytes[0]) << ", " << c.bytes.size() << " bytes";
  }
}

TEST(ControlMessage, DropsMessagesTooShortForTheirKind) {
  const Bytes cases[] = {
      {},
      Bytes(13, 0),
      {1, 0, 0, 0},
      {1, 0, 0, 0, 3, 'a', 'b'},  // the text runs past the end
      // A length that wraps to a small number in 32 bits must not pass: 5 + 0xFFFFFFFC.
      {1, 0xff, 0xff, 0xff, 0xfc, 'a', 'b', 'c'},
      {1, 0xff, 0xff, 0xff, 0xff},
      [] { Bytes b(21, 0); b[0] = 2; return b; }(),
      [] { Bytes b(16, 0); b[0] = 3; return b; }(),
  };
  for (const auto& c : cases)
    EXPECT_EQ(client::parse_control_message(c), std::nullopt) << c.size() << " bytes";
}

// The vectors shared with the page's own tests: what the page builds is what the program reads.
TEST(ControlMessage, ReadsThePagesVectors) {
  std::ifstream in(std::filesystem::path(VANTREL_SOURCE_DIR) / "tests/apple/fixtures/control_messages.json");
  ASSERT_TRUE(in) << "fixture missing";
  auto doc = nlohmann::json::parse(in);
  ASSERT_GT(doc["vectors"].size(), 20u);
  for (const auto& v : doc["vectors"]) {
    auto bytes = v["bytes"].get<Bytes>();
    const auto& native = v["native"];
    std::optional<client::ControlMessage> expected;
    if (native.is_object()) {
      if (native.contains("key")) {
        const auto& k = native["key"];
        expected = client::KeyReport{k["action"].get<std::uint8_t>(), k["key_code"].get<std::uint32_t>(),
                                     k["meta_state"].get<std::uint32_t>()};
      } else if (native.contains("text")) {
        expected = client::TextReport{native["text"].get<std::string>()};
      } else if (native.contains("touch")) {
        const auto& t = native["touch"];
        expected = client::TouchReport{t["action"].get<std::uint8_t>(), t["x"].get<std::uint32_t>(),
                                       t["y"].get<std::uint32_t>(), t["frame_width"].get<std::uint16_t>(),
                                       t["frame_height"].get<std::uint16_t>()};
      } else if (native.contains("scroll")) {
        expected = client::ScrollReport{native["scroll"]["vertical"].get<std::uint16_t>()};
      } else {
        expected = client::OtherMessage{native["other"].get<std::uint8_t>()};
      }
    } else {
      ASSERT_EQ(native, "dropped") << v["name"];
    }
    EXPECT_EQ(client::parse_control_message(bytes), expected) << v["name"].get<std::string>();
  }
}
