// The key-event record: both JSON forms, the cases it rejects with the reader's texts, and the
// debug form that log lines show.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/json_read.hpp"
#include "model/key_event.hpp"

#include <random>
#include <regex>
#include <regex>

using namespace vantrel_iphone_lib;

namespace {

// Compact and in the record's member order, because the writer's output is compared with it byte
// for byte. The array form lists its values in this same order.
const char* kFull =
    R"({"code":0,"serial":"00008110-001A","size_scale":1,"bit_rate":2,"screen_model":3,)"
    R"("fps_model":-1,"delay":40,"screen_off":0,"event":[2,0,255]})";

struct Case {
  const char* name;
  std::string text;
  const char* error;  // nullptr: reads
};

// The value is JSON text, so a string needs its own quotes: "7" gives a number. The ordered type
// keeps a replaced member in its place and puts a new one at the end. The value is parsed and
// written again, so it must be valid JSON and may come out in another spelling.
std::string with(const std::string& member, const std::string& value) {
  auto j = nlohmann::ordered_json::parse(kFull);
  j[member] = nlohmann::ordered_json::parse(value);
  return j.dump();
}

std::string without(const std::string& member) {
  auto j = nlohmann::ordered_json::parse(kFull);
  j.erase(member);
  return j.dump();
}

}  // namespace

TEST(KeyEvent, ReadsBothFormsIntoTheSameRecord) {
  auto object = model::parse_key_event(kFull);
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(object->serial, "00008110-001A");
  EXPECT_EQ(object->fps_model, -1);
  EXPECT_EQ(object->delay, 40u);
  EXPECT_EQ(object->event, (std::vector<std::uint8_t>{2, 0, 255}));

  // The nine values stand by position: code 0, the serial, then 1, 2, 3, -1, 40 and 0, and the
  // event list last.
  auto array = model::parse_key_event(R"([0,"00008110-001A",1,2,3,-1,40,0,[2,0,255]])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(*array, *object);

  // The writer gives back the object form, members in order.
  EXPECT_EQ(model::key_event_to_json(*object), kFull);
}

TEST(KeyEvent, AcceptsAndRejectsAsTheReaderRulesSay) {
  // A number outside the member's range is an "invalid value", a value of another kind an "invalid
  // type". The largest u64, 18446744073709551615, is read; one more no longer fits an integer, is
  // parsed as floating point and so fails by its type.
  const Case cases[] = {
      {"extra member ignored", with("extra", R"("x")"), nullptr},
      {"largest u64", with("delay", "18446744073709551615"), nullptr},
      {"i32 bounds", with("fps_model", "-2147483648"), nullptr},
      {"missing delay", without("delay"), "missing field `delay`"},
      {"missing event", without("event"), "missing field `event`"},
      {"code 256", with("code", "256"), "invalid value: integer `256`, expected u8"},
      {"negative code", with("code", "-1"), "invalid value: integer `-1`, expected u8"},
      {"event byte 300", with("event", "[1,300]"), "invalid value: integer `300`, expected u8"},
      {"fps beyond i32", with("fps_model", "2147483648"),
       "invalid value: integer `2147483648`, expected i32"},
      {"float never narrowed", with("delay", "1.5"),
       "invalid type: floating point `1.5`, expected u64"},
      {"beyond u64", with("size_scale", "18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"serial not a string", with("serial", "7"), "invalid type: integer `7`, expected a string"},
      {"event not a list", with("event", R"("ab")"),
       "invalid type: string \"ab\", expected a sequence"},
      {"null member", with("screen_off", "null"), "invalid type: null, expected u8"},
      {"array too short", R"([0,"s",1,2,3,4,5,6])",
       "invalid length 8, expected struct KeyEvent with 9 elements"},
      {"not a record", R"("hello")", "invalid type: string \"hello\", expected struct KeyEvent"},
      {"number", "5", "invalid type: integer `5`, expected struct KeyEvent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = model::parse_key_event(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      // Stops the test here if the text was accepted, since error() may not be read from a result
      // that holds a record.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(KeyEvent, TextThatIsNotJsonIsAnError) {
  // Covers empty text, text cut short, characters after the value and a bare word. The third lacks
  // most members too, yet it must report the syntax and not a missing member.
  for (const char* text : {"", "{", R"({"code":0} x)", "KeyEvent"}) {
    SCOPED_TRACE(text);
    auto r = model::parse_key_event(text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("parse error"), std::string::npos) << r.error().message;
  }
}

TEST(KeyEvent, ListOfRecords) {
  auto list = model::read_key_events(nlohmann::json::parse(std::string("[") + kFull + "," + kFull + "]"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);

  // One bad record fails the whole list, and the good one before it is not returned. The empty
  // object reports code, the first member of the record.
  auto bad = model::read_key_events(nlohmann::json::parse(std::string("[") + kFull + ",{}]"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `code`");

  // A single record is not taken as a list of one.
  auto not_list = model::read_key_events(nlohmann::json::parse(kFull));
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error().message, "invalid type: map, expected a sequence");
}

TEST(KeyEvent, DebugForm) {
  model::KeyEvent e;
  e.code = 1;
  // The serial holds a quote and a backslash, which the debug form must escape. Members that are
  // not set here, such as bit_rate, appear as zero.
  e.serial = "a\"b\\c";
  e.size_scale = 2;
  e.fps_model = -5;
  e.event = {0, 7};
  const std::string one =
      R"(KeyEvent { code: 1, serial: "a\"b\\c", size_scale: 2, bit_rate: 0, screen_model: 0, )"
      R"(fps_model: -5, delay: 0, screen_off: 0, event: [0, 7] })";
  EXPECT_EQ(model::debug_string(e), one);
  // Formatting with fmt must give the same text as debug_string().
  EXPECT_EQ(fmt::format("{}", e), one);

  model::KeyEvent empty;
  const std::string blank =
      R"(KeyEvent { code: 0, serial: "", size_scale: 0, bit_rate: 0, screen_model: 0, )"
      R"(fps_model: 0, delay: 0, screen_off: 0, event: [] })";
  // A list puts its records in brackets, separated by a comma and a blank; an empty list is just
  // the brackets.
  EXPECT_EQ(model::debug_string(std::vector<model::KeyEvent>{e, empty}), "[" + one + ", " + blank + "]");
  EXPECT_EQ(model::debug_string(std::vector<model::KeyEvent>{}), "[]");
}

TEST(KeyEvent, IntoSharedKeepsTheRecord) {
  auto parsed = model::parse_key_event(kFull);
  ASSERT_TRUE(parsed);
  // The copy has to be taken first, because the record in parsed is moved from on the next line.
  auto copy = *parsed;
  auto shared = model::KeyEvent::into_shared(std::move(*parsed));
  EXPECT_EQ(*shared, copy);
}

// The page's own shape is read without a JSON tree; whatever the text, the answer (the record or
// the error text) must be the general reader's.
TEST(KeyEvent, EveryTextReadsAsTheGeneralReaderReadsIt) {
  // The reference path: the text becomes a JSON tree, and the record is read from that tree. An
  // error of either step is passed on.
  auto general = [](const std::string& text) -> Result<model::KeyEvent> {
    auto value = model::json_read::parse(text);
    if (!value) return std::unexpected(value.error());
    return model::read_key_event(*value);
  };
  // Two answers agree if both are equal records or both are errors with equal messages. The check
  // of has_value() comes first, so that the last line never reads a record or an error that is not
  // there.
  auto same = [&](const std::string& text) {
    auto fast = model::parse_key_event(text);
    auto slow = general(text);
    if (fast.has_value() != slow.has_value()) return false;
    return fast ? *fast == *slow : fast.error().message == slow.error().message;
  };
  // Starting texts for the comparison and for the damage below: other member orders and blanks,
  // empty values, escapes, text beyond ASCII, and delays of 18 and 19 digits. The [01] is put in
  // by regex because with() would have to parse it, and a leading zero is not valid JSON.
  std::vector<std::string> bases = {
      kFull,
      R"({ "event" : [ 2 , 1 ] , "delay":0,"code":1,"serial":"S","size_scale":23,"bit_rate":3,)"
      R"("screen_model":1,"fps_model":2147483647,"screen_off":255 })",
      R"({"code":0,"serial":"","size_scale":0,"bit_rate":0,"screen_model":0,"fps_model":0,"delay":0,)"
      R"("screen_off":0,"event":[]})",
      with("delay", "999999999999999999"), with("delay", "1000000000000000000"), with("fps_model", "-0"),
      with("serial", R"("a\"b")"), with("serial", R"("é")"), with("code", "0.0"), with("code", "1e1"),
      std::regex_replace(std::string(kFull), std::regex(R"(\[2,0,255\])"), "[01]"), without("code"),
      with("extra", "1"), std::string(kFull) + " x",
  };
  for (const auto& text : bases) EXPECT_TRUE(same(text)) << text;
  // Small damage anywhere in the text: a byte left out, put in or changed.
  const std::string alphabet = R"({}[]:,"-.0123456789eE \abnul)";
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(17);
  for (int i = 0; i < 20000; ++i) {
    auto text = bases[rng() % bases.size()];
    // One to three edits for each text. The loop ends early when the text has become empty, as the
    // position below is taken modulo its size.
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !text.empty(); --edits) {
      auto at = rng() % text.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, c); break;
        default: text[at] = c;
      }
    }
    // Stops at the first difference and prints the damaged text, which can then be added to the
    // starting texts.
    ASSERT_TRUE(same(text)) << text;
  }
}
