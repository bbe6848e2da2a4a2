// The helper protocol without a connection: lines, reply tags, and the parsers of data replies.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apple/tethra_protocol.hpp"

namespace tethra = vantrel_iphone_lib::apple::tethra;
using tethra::AppInfo;
using tethra::DeviceEntry;

// Command words and fields are joined by a comma and a blank, and a single LF ends the line.
TEST(TethraLine, BuildsWordsAndFieldsExactly) {
  EXPECT_EQ(*tethra::build_line(tethra::words::list), "LIST\n");
  EXPECT_EQ(*tethra::build_line(tethra::words::device_info, {"u1"}), "DEVICE, INFO, u1\n");
  EXPECT_EQ(*tethra::build_line(tethra::words::forward_add, {"u1", "50000", "8100"}),
            "FORWARD, ADD, u1, 50000, 8100\n");
  // Fields are not trimmed, quoted or escaped; empty fields stay.
  EXPECT_EQ(*tethra::build_line(tethra::words::file_pull, {"u1", "", " a b "}), "FILE, PULL, u1, ,  a b \n");
  // The last field may hold ", ": the helper keeps the rest of the line in it.
  EXPECT_EQ(*tethra::build_line(tethra::words::app_install, {"u1", "C:\\a, b.ipa"}),
            "APP, INSTALL, u1, C:\\a, b.ipa\n");
}

TEST(TethraLine, RefusesFieldsThatWouldBreakTheLine) {
  struct Case {
    std::vector<std::string> fields;
    const char* why;
  };
  // An LF ends a command, so the first case would reach the helper as two: a FILE, PUSH and then a
  // FILE, REMOVE. The NUL case passes its length of 3, since the string would otherwise end at
  // "a". The last two cases would shift the fields that follow.
  const Case cases[] = {
      {{"u1", "a\nFILE, REMOVE, u1, /"}, "LF"},
      {{"u1", "a\rb"}, "CR"},
      {{"u1", std::string("a\0b", 3)}, "NUL"},
      {{"u1\n", "x"}, "LF in the udid"},
      {{"u1, u2", "x"}, "separator in a field that is not the last"},
      {{"u1", "a, b", "c"}, "separator in a middle field"},
  };
  for (const auto& c : cases) {
    auto line = tethra::build_line(tethra::words::file_push, c.fields);
    EXPECT_FALSE(line) << c.why;
    if (!line) {
      EXPECT_NE(line.error().message.find("tethra line field"), std::string::npos);
    }
  }
  // A comma without a blank is no separator, so "a,b" may stand in the middle, and "c, d" is
  // allowed because it comes last.
  EXPECT_TRUE(tethra::build_line(tethra::words::file_push, std::vector<std::string>{"u1", "a,b", "c, d"}));
}

TEST(TethraLine, LongLinesAreTheOnesThatMoveFiles) {
  EXPECT_TRUE(tethra::is_long_line("APP, INSTALL, u, /x.ipa\n"));
  EXPECT_TRUE(tethra::is_long_line("APP, INSTALL_TUNNEL, u, /x.ipa\n"));
  EXPECT_TRUE(tethra::is_long_line("FILE, PULL, u, /a, /b\n"));
  EXPECT_TRUE(tethra::is_long_line("FILE, PUSH, u, /a, /b\n"));
  EXPECT_TRUE(tethra::is_long_line("IMAGE, IMPORT_EXIST, u\n"));
  EXPECT_TRUE(tethra::is_long_line("SCREENSHOT, SAVE_TUNNEL, u, /s.png\n"));
  // Shares its beginning with APP, INSTALL, so the command word has to be compared whole and not
  // as a prefix.
  EXPECT_FALSE(tethra::is_long_line("APP, INSTALLED, u\n"));
  EXPECT_FALSE(tethra::is_long_line("APP, LIST, u\n"));
  EXPECT_FALSE(tethra::is_long_line("LIST\n"));
}

TEST(TethraReply, TagsAndEdgeCases) {
  struct Case {
    std::string reply;
    bool ok;
    std::string text;  // the value, or the error text
  };
  // The first four bytes choose the outcome and only the rest is decoded. In "OKAYab\xff" two good
  // bytes precede the bad one, hence index 2. "FAIL\xe4\xbd" starts a three-byte character and
  // lacks its last byte, so the decoding error replaces the helper's own text.
  const Case cases[] = {
      {"OKAY", true, ""},
      {"OKAYabc", true, "abc"},
      {"okayabc", true, ""},  // lower case matches no tag
      {"FAIL", false, ""},
      {"FAILno such phone", false, "no such phone"},
      {"OKA", true, ""},  // shorter than a tag
      {"", true, ""},
      {"DATA u1;n;d;17.2;iPhone14,2\r\n", true, " u1;n;d;17.2;iPhone14,2\r\n"},  // not trimmed
      {"LISTa\nb\n", true, "a\nb\n"},
      {"STATfine", true, "fine"},
      {"DATA", true, ""},  // data tags are success on every line
      {"XXXXsomething", true, ""},
      {"OKAY\xe4\xbd\xa0\xe5\xa5\xbd", true, "你好"},
      {"OKAYab\xff", false, "invalid utf-8 sequence of 1 bytes from index 2"},
      {"FAIL\xe4\xbd", false, "incomplete utf-8 byte sequence from index 0"},
      {"XXXX\xff", true, ""},  // unknown tags are not decoded
  };
  for (const auto& c : cases) {
    auto r = tethra::interpret_reply(c.reply);
    ASSERT_EQ(r.has_value(), c.ok) << c.reply;
    EXPECT_EQ(c.ok ? *r : r.error().message, c.text) << c.reply;
  }
}

TEST(TethraReply, SplitsLines) {
  using V = std::vector<std::string>;
  // Empty text has no lines at all, while a lone "\n" below has one empty line. The device list
  // parser relies on this difference to tell an empty list from a faulty one.
  EXPECT_EQ(tethra::split_lines(""), V{});
  EXPECT_EQ(tethra::split_lines("a"), V{"a"});
  EXPECT_EQ(tethra::split_lines("a\n"), V{"a"});
  EXPECT_EQ(tethra::split_lines("a\r\nb\r\n"), (V{"a", "b"}));
  // Blank lines in the middle are kept, which leaves it to each parser whether to skip them or to
  // fail.
  EXPECT_EQ(tethra::split_lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(tethra::split_lines("\n"), V{""});
  EXPECT_EQ(tethra::split_lines(" a \n b"), (V{" a ", " b"}));  // not trimmed
  EXPECT_EQ(tethra::split_lines("a\r"), V{"a\r"});             // a lone CR is no line end
}

TEST(TethraDevices, ParsesEntries) {
  // Only the first four semicolons separate fields, so further ones stay in the product type
  // together with the blanks around them. The outer blanks of each field are trimmed.
  auto e = tethra::parse_device_entry("  u1 ; My phone ;d; 17.2 ;iPhone14,2 ; extra ; more  ");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (DeviceEntry{"u1", "My phone", "d", "17.2", "iPhone14,2 ; extra ; more"}));
  // A blank entry and one with too few fields give different errors; the one below has four fields
  // where five are needed.
  EXPECT_EQ(tethra::parse_device_entry("  \r\n").error().message, "device list is empty");
  EXPECT_EQ(tethra::parse_device_entry("u1;n;d;17").error().message, "device list is wrong format");
}

TEST(TethraDevices, ParsesLists) {
  DeviceEntry a{"a", "A", "d", "17.2", "iPhone14,2"}, b{"b", "B", "d", "14", "iPhone9,1"};
  EXPECT_EQ(*tethra::parse_device_list("a;A;d;17.2;iPhone14,2\nb;B;d;14;iPhone9,1\n"),
            (std::vector<DeviceEntry>{a, b}));
  EXPECT_EQ(*tethra::parse_device_list("a;A;d;17.2;iPhone14,2\r\nb;B;d;14;iPhone9,1\r\n"),
            (std::vector<DeviceEntry>{a, b}));
  // No text is a valid empty list, but the single blank line in the next check is an error.
  EXPECT_TRUE(tethra::parse_device_list("")->empty());
  EXPECT_EQ(tethra::parse_device_list("\n").error().message, "device list is empty");
  // One bad line fails the whole list, even between two good entries, so a caller never gets a
  // partial list.
  EXPECT_EQ(tethra::parse_device_list("a;A;d;17.2;iPhone14,2\n\nb;B;d;14;iPhone9,1").error().message,
            "device list is empty");
  EXPECT_EQ(tethra::parse_device_list("a;A;d;17.2;iPhone14,2\nb;B").error().message,
            "device list is wrong format");
}

TEST(TethraApps, ParsesAppLines) {
  // The line holds three fields and the result has four: the icon is left empty.
  EXPECT_EQ(tethra::parse_app_line(" com.a , App A , 1.0 "), (AppInfo{"com.a", "App A", "", "1.0"}));
  EXPECT_EQ(tethra::parse_app_line("com.a,App,1.0,beta"), (AppInfo{"com.a", "App", "", "1.0,beta"}));
  // Too few fields give no value instead of an error, so a list can drop the line and carry on.
  EXPECT_EQ(tethra::parse_app_line("com.a,App"), std::nullopt);
  EXPECT_EQ(tethra::parse_app_line("   "), std::nullopt);
  // The keys come out in the order written here, not alphabetically, and the empty icon is still
  // included.
  EXPECT_EQ(tethra::to_json(AppInfo{"b", "n", "", "v"}).dump(),
            R"({"bundle_id":"b","app_name":"n","icon":"","version":"v"})");
}

TEST(TethraVersion, Classes) {
  struct Case {
    const char* version;
    int cls;  // -1: fails
  };
  // Missing parts count as zero, so "15" equals 15.0.0. A pre-release sorts before its release:
  // "15.0.0-beta" is still below 15 and gives 0, and "17.0.0-rc.1" gives 1. A build suffix after
  // "+" changes nothing. Four parts, a leading zero, a trailing blank and empty text all fail.
  const Case cases[] = {
      {"14", 0},     {"14.8", 0},   {"15.0", 1},       {"16.7.10", 1}, {"17", 2},
      {"18.1", 2},   {"15", 1},     {"14.99.99", 0},   {"17.0.0", 2},  {"15.0.0-beta", 0},
      {"17.0.0-rc.1", 1}, {"17.2.0+build.5", 2}, {"16.4.1.2", -1}, {"17.a", -1}, {"", -1},
      {"017.1", -1}, {"17.1 ", -1},
  };
  for (const auto& c : cases) {
    auto cls = tethra::version_class_of(c.version);
    if (c.cls < 0) {
      EXPECT_FALSE(cls) << c.version;
      if (!cls) {
        EXPECT_FALSE(cls.error().message.empty());
      }
    } else {
      // Stops here on a failure, because the class is read from the result on the next line.
      ASSERT_TRUE(cls) << c.version << ": " << cls.error().message;
      EXPECT_EQ(*cls, c.cls) << c.version;
    }
  }
}

TEST(TethraUuid, LowerCaseGroups) {
  // The sixteen bytes are printed in the order they are stored, in groups of 4, 2, 2, 2 and 6,
  // with no swapping inside a group. The last byte, 0xFF, checks that the digits are lower case.
  tethra::Uuid u{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0xFF};
  EXPECT_EQ(tethra::uuid_to_string(u), "123e4567-e89b-12d3-a456-4266141740ff");
}
