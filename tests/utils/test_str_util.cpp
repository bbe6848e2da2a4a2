// Text helpers: UTF-16 encoding and lossy UTF-8 reading.
#include <gtest/gtest.h>

#include "utils/str_util.hpp"

using namespace vantrel_iphone_lib::utils;

TEST(StrUtil, WideStrings) {
  EXPECT_EQ(to_wide_string(""), u"");
  EXPECT_EQ(to_wide_null(""), std::u16string(1, u'\0'));
  EXPECT_EQ(to_wide_string("Software\\vantrel"), u"Software\\vantrel");
  EXPECT_EQ(to_wide_null("错误"), std::u16string(u"错误") + u'\0');
  EXPECT_EQ(to_wide_string("\xF0\x9F\x98\x80"), u"\U0001F600");  // a surrogate pair
  EXPECT_EQ(to_wide_string("a\xFF" "b"), u"a\uFFFDb");
}

TEST(StrUtil, Utf8CheckAndLossyReading) {
  struct Case {
    const char* bytes;
    bool valid;
    const char* lossy;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"写入参数错误", true, "写入参数错误"},
      {"\xE5\x86", false, "\xEF\xBF\xBD"},                   // cut short at the end
      {"\xE5\x86" "a", false, "\xEF\xBF\xBD" "a"},           // cut short before a letter
      {"\xC0\xAF", false, "\xEF\xBF\xBD"},                   // overlong form of "/"
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD"},               // a lone surrogate
      {"\x80x", false, "\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str_util::is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(str_util::to_utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
  std::string_view kept = str_util::leak_string(std::string("temporary"));
  EXPECT_EQ(kept, "temporary");
}
