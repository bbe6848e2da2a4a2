// The shared records' exact JSON bytes and the error type's display and debug texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/app_error.hpp"
#include "model/client_message.hpp"
#include "model/link_text.hpp"
#include "model/send_keys.hpp"
#include "model/ws_response.hpp"

using namespace vantrel_iphone_lib;
using model::AppError;
using model::ClientMessage;
using model::WsResponse;

TEST(ClientMessage, WritesMembersInOrderWithoutBlanks) {
  EXPECT_EQ(ClientMessage::serialize({1, "t", 5}), R"({"code":1,"str_content":"t","num_content":5})");
  // A quote or backslash in the text still gives valid JSON.
  EXPECT_EQ(ClientMessage::serialize({0, "a\"b\\", 0}),
            R"({"code":0,"str_content":"a\"b\\","num_content":0})");
}

TEST(ClientMessage, ReadsObjectOrArrayAndRejectsTheRest) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads as {1, "t", 5}
  };
  const Case cases[] = {
      {R"({"code":1,"str_content":"t","num_content":5})", nullptr},
      {R"({"num_content":5,"extra":[],"str_content":"t","code":1})", nullptr},
      {R"([1,"t",5])", nullptr},
      {R"({"code":1,"str_content":"t"})", "missing field `num_content`"},
      {R"({"code":1,"str_content":"t","num_content":-5})",
       "invalid value: integer `-5`, expected u32"},
      {R"({"code":256,"str_content":"t","num_content":5})",
       "invalid value: integer `256`, expected u8"},
      {R"([1,"t"])", "invalid length 2, expected struct ClientMessage with 3 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct ClientMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = model::parse_client_message(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, (ClientMessage{1, "t", 5}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  EXPECT_FALSE(model::parse_client_message("not json"));
}

TEST(WsResponse, SuccessAndFailBytes) {
  EXPECT_EQ(WsResponse::success().to_json_text(), R"({"code":10000,"message":"SUCCESS","data":null})");
  EXPECT_EQ(WsResponse::fail("").to_json_text(), R"({"code":10001,"message":"","data":null})");
  EXPECT_EQ(WsResponse::fail("设备不存在").to_json_text(),
            R"({"code":10001,"message":"设备不存在","data":null})");
  auto with_data = WsResponse::success();
  // A JSON value comes out with its members in ascending byte order of their names.
  with_data.data = nlohmann::json::parse(R"({"z":1,"a":[true],"B":"中\u0001"})");
  EXPECT_EQ(with_data.to_json_text(),
            R"({"code":10000,"message":"SUCCESS","data":{"B":"中\u0001","a":[true],"z":1}})");
}

TEST(AppError, DisplayIsTheMessageAndDebugNamesTheKind) {
  struct Case {
    AppError error;
    const char* debug;
  };
  const Case cases[] = {
      {AppError::customer("x"), R"(Customer("x"))"},
      {AppError::client_login_failed("登录失败"), R"(ClientLoginFailed("登录失败"))"},
      {AppError::windows_failed("a\"b\n"), R"(WindowsFailed("a\"b\n"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.error.message);
    EXPECT_EQ(fmt::format("{}", c.error), c.error.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    Error general = c.error;
    EXPECT_EQ(general.display(), c.error.message);
  }
}

TEST(SendKeys, BodyHeaderAndWriteFailure) {
  net::HttpRequest req;
  req.method = "POST";
  auto out = model::send_keys_json_body(std::move(req), {{"a", "\"", "中"}, 60});
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.body, R"({"value":["a","\"","中"],"frequency":60})");
  ASSERT_EQ(out.headers.size(), 1u);
  EXPECT_EQ(out.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));

  // A Content-Type already there is kept and not doubled.
  net::HttpRequest typed;
  typed.header("content-type", "application/json; charset=utf-8");
  auto kept = model::send_keys_json_body(std::move(typed), {{}, 0});
  EXPECT_EQ(kept.body, R"({"value":[],"frequency":0})");
  ASSERT_EQ(kept.headers.size(), 1u);
  EXPECT_EQ(kept.headers[0].second, "application/json; charset=utf-8");

  // Text that cannot be written as JSON fails the request instead of sending something else.
  auto broken = model::send_keys_json_body(net::HttpRequest{}, {{std::string("\xff\xfe")}, 1});
  ASSERT_TRUE(broken.error);
  EXPECT_FALSE(broken.error->message.empty());
}

// The key bodies are written without a JSON tree: every text must come out byte for byte as the
// JSON library writes it, and every text it refuses must fail with the library's own error.
TEST(SendKeys, BodiesWrittenDirectlyMatchTheJsonLibrary) {
  std::vector<std::string> texts;
  for (int c = 0; c < 0x80; ++c) texts.emplace_back(1, static_cast<char>(c));  // every key text and control
  const char* more[] = {
      "", "hello world", "a\"b\\c/d", "\t\r\n\b\f", "\x1f\x7f",
      "héllo", "中文输入", "\xf0\x9f\x98\x80",  // U+1F600: a surrogate pair in UTF-16
      "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf", "\xee\x80\x80",  // edges that are UTF-8
      "\xed\xa0\x80", "a\xed\xbf\xbf", "\xed\xa0\xbd\xed\xb8\x80",  // encoded surrogates: not UTF-8
      "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf", "\xf0\x80\x80\xaf",  // overlong forms
      "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff", "\x80", "ab\xbf",  // past U+10FFFF, stray bytes
      "\xf0\x9f\x98", "\xe4\xb8", "x\xc3", "\xc3(", "\xe4(\xad",  // cut short or broken
  };
  for (const char* m : more) texts.emplace_back(m);
  texts.emplace_back("\x00", 1);
  texts.emplace_back("a\x00\xff", 3);

  auto expected = [](const nlohmann::ordered_json& body) -> Result<std::string> {
    try {
      return body.dump();
    } catch (const nlohmann::json::exception& e) {
      return fail(e.what());
    }
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    nlohmann::ordered_json one;
    one["value"] = nlohmann::ordered_json::array({text});
    EXPECT_EQ(model::action_keys_body(text), expected(one));

    std::vector<std::string> value{"x", text, "y"};
    nlohmann::ordered_json many;
    many["value"] = value;
    many["frequency"] = 40;
    auto req = model::send_keys_json_body(net::HttpRequest{}, {value, 40});
    auto want = expected(many);
    if (want)
      EXPECT_EQ(req.body, *want);
    else
      EXPECT_EQ(req.error, want.error());
  }
}

TEST(LinkText, LocalUrlAndErrorText) {
  EXPECT_EQ(model::local_url(0), "http://127.0.0.1:0");
  EXPECT_EQ(model::local_url(8100), "http://127.0.0.1:8100");
  EXPECT_EQ(model::local_url(65535), "http://127.0.0.1:65535");
  EXPECT_EQ(model::error_to_string(Error{"安装失败"}), "安装失败");
}
