// The Open API's records as JSON, byte for byte: what reads and what does not, what the readers
// give, and what the writers write; and the match of a client's action text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "open_api/actions.hpp"
#include "open_api/records.hpp"

using namespace vantrel_iphone_lib;
using namespace vantrel_iphone_lib::open_api;
using nlohmann::json;

namespace {

// What a failed read says, or "ok".
template <class T>
std::string outcome(const Result<T>& r) {
  // Both arms become one std::string, so a test can compare a success and a failure with the same
  // kind of expectation. A read that should merely fail is checked as not equal to "ok", without
  // fixing the wording.
  return r ? "ok" : r.error().message;
}

}  // namespace

// Each row is parsed from its text. A row with a null `error` must read as `want`; the failing
// rows leave `want` empty, since it is never compared for them.
TEST(OpenApiRecords, WsRequestReads) {
  struct Case {
    const char* text;
    const char* error;  // a text the error holds; nullptr: reads as `want`
    WsRequest want;
  };
  // A missing member becomes an empty string, data that is null or absent stays unset, and unknown
  // members are ignored. The array form fills members by position, so ["list","all"] sets action
  // and devices, while a fourth element is refused. Whitespace around the text is accepted, but a
  // second value after it is an error. A repeated `action` is refused too, unlike a repeated name
  // inside data.
  const Case cases[] = {
      {R"({"action":"list"})", nullptr, {"list", "", std::nullopt}},
      {R"({"action":"list","data":null})", nullptr, {"list", "", std::nullopt}},
      {R"({"who":"x","what":[1]})", nullptr, {"", "", std::nullopt}},
      {R"(["list","all"])", nullptr, {"list", "all", std::nullopt}},
      {" \n{\"devices\":\"a,b\",\"action\":\"X\",\"data\":{\"k\":1}}\t ", nullptr, {"X", "a,b", json{{"k", 1}}}},
      // Inside data the later of two equal names is kept.
      {R"({"action":"a","data":{"k":1,"k":{"z":2}}})", nullptr, {"a", "", json{{"k", {{"z", 2}}}}}},
      {R"({"action":"a","action":"b"})", "duplicate field `action` (struct WsRequest)", {}},
      {R"({"action":"list","devices":["a"]})", "invalid type: sequence, expected a string (field `devices` of struct WsRequest)", {}},
      {R"({"action":1})", "expected a string (field `action`", {}},
      {R"({"action":null})", "invalid type: null", {}},
      {R"({"action":"list"} {})", "struct WsRequest", {}},
      {R"(["list","all",null,"x"])", "invalid length 4, expected struct WsRequest with at most 3 elements", {}},
      {R"("list")", "invalid type: string \"list\", expected struct WsRequest", {}},
      {"list", "(struct WsRequest)", {}},
      {"", "(struct WsRequest)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_ws_request(c.text);
    if (!c.error) {
      // ASSERT rather than EXPECT, because the next line dereferences the result. A failure here
      // leaves the whole test, so the rows after it do not run; SCOPED_TRACE names the row that
      // stopped it.
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      // The expected text is searched for inside the message, so a row may give just the part that
      // matters, such as the struct's name.
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
}

// The input here is an already parsed value, not text, so only types and ranges are tested.
// Nothing is converted between strings and numbers: `x` must be the string "1" and `fileType` the
// integer 1, and each refuses the other form.
TEST(OpenApiRecords, DataReadsOnlyTheRightTypes) {
  struct Case {
    json value;
    const char* error;  // nullptr: reads
  };
  // The bounds of `sort` are those of a signed 32-bit integer: 2147483647 reads and 2147483648
  // does not. An explicit null is refused for `app`, although leaving the member out is fine.
  const Case cases[] = {
      {json::object(), nullptr},
      {{{"sort", 2147483647}, {"x", "1"}, {"y", "2"}, {"type", "10"}, {"extra", {1, 2}}}, nullptr},
      {{{"fileType", "1"}}, "invalid type: string \"1\", expected u32 (field `fileType` of struct Data)"},
      {{{"fileType", -1}}, "invalid value: integer `-1`, expected u32"},
      {{{"x", 1}}, "invalid type: integer `1`, expected a string (field `x` of struct Data)"},
      {{{"sort", 2147483648LL}}, "expected i32"},
      {{{"sort", 1.5}}, "floating point"},
      {{{"app", nullptr}}, "invalid type: null"},
      {json("text"), "expected struct Data"},
      {json(5), "expected struct Data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto r = read_data(c.value);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
  // Every member gets a value of its own, so two members swapped in the reader would show up in
  // the comparison below.
  auto full = read_data(json{{"sort", 2147483647}, {"x", "1"}, {"y", "2"}, {"type", "10"}, {"filePath", "/a b"},
                             {"fileType", 2}, {"content", "中"}, {"app", "com.x"}, {"savePath", "D:\\p"},
                             {"oldName", "o"}, {"name", "n"}});
  ASSERT_TRUE(full);
  // The expected values are given by position in the order of Data's members, not in the order of
  // the JSON above. Reordering the string members of Data means reordering this list as well.
  EXPECT_EQ(*full, (Data{"/a b", 2, "中", "com.x", "D:\\p", "10", "1", "2", "o", "n", 2147483647}));
  EXPECT_EQ(*read_data(json::object()), Data{});
  EXPECT_EQ(read_data(json::array({"p", 1}))->file_type, 1u);  // the array form, trailing defaults
}

TEST(OpenApiRecords, ToResultAndWsResponseFromThePage) {
  // The member ends without a comma, so each row adds its own separators. Its data repeats `key`
  // on purpose; the last line of the test checks which value was kept.
  const std::string request = R"("request":{"action":"list","devices":"","data":{"key":"k","key":"later"}})";
  struct Case {
    std::string text;
    std::string expect;  // "ok" or a text the error holds
  };
  // In the object form `select_devices`, `reissue` and the response's `data` may be left out, but
  // `is_from` and `message` may not. The array form is stricter for ToResult and WsResponse, which
  // need exactly 8 and 3 elements, while the nested request may stop after ["list"].
  const Case cases[] = {
      {R"({"from":"1","to":"0","is_recv":true,"is_from":false,)" + request +
           R"(,"response":{"code":10000,"message":"SUCCESS"}})",
       "ok"},
      {R"({"from":"1","to":"0","is_recv":true,)" + request + R"(,"response":{"code":1,"message":"m"}})",
       "missing field `is_from` (struct ToResult)"},
      {R"({"from":"1","to":"0","is_recv":true,"is_from":false,)" + request + R"(,"response":{"code":1,"data":2}})",
       "missing field `message` (struct WsResponse)"},
      {R"({"from":"1","to":"0","is_recv":true,"is_from":false,"request":{"action":"a","action":"b"},)"
       R"("response":{"code":1,"message":"m"}})",
       "duplicate field `action` (struct WsRequest)"},
      {R"({"from":"1","from":"2","to":"0","is_recv":true,"is_from":false,)" + request +
           R"(,"response":{"code":1,"message":"m"}})",
       "duplicate field `from` (struct ToResult)"},
      {R"(["1","0",true,false,null,["list"],null,[10000,"SUCCESS",null]])", "ok"},
      {R"(["1","0",true,false,null,["list"],null])", "invalid length 7, expected struct ToResult with 8 elements"},
      {R"(["1","0",true,false,null,["list"],null,[10000,"SUCCESS"]])",
       "invalid length 2, expected struct WsResponse with 3 elements"},
      {R"({"from":1,"to":"0","is_recv":true,"is_from":false,)" + request + R"(,"response":{"code":1,"message":"m"}})",
       "expected a string (field `from` of struct ToResult)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_to_result(c.text);
    if (c.expect == "ok") {
      ASSERT_TRUE(r) << r.error().message;
      // The first row omits these members and the array row sends null for them; both must end up
      // unset.
      EXPECT_FALSE(r->select_devices);
      EXPECT_FALSE(r->reissue);
      EXPECT_FALSE(r->response.data);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find(c.expect), std::string::npos) << r.error().message;
    }
  }
  // This relies on the first row being the one built with the shared request: "k" is read first
  // and then replaced by "later".
  EXPECT_EQ(parse_to_result(cases[0].text)->request.data, (json{{"key", "later"}}));
}

TEST(OpenApiRecords, WritesEveryMemberInOrderWithMinimalEscapes) {
  ToResult r;
  r.from = "3";
  r.to = "0";
  r.is_recv = true;
  r.select_devices = "all";
  r.request = {"List", "a,b", json::parse(R"({"y":"1","x":"2","中":"\"\\\u0001\u007f"})")};
  r.response = WsResponse::fail("请求参数错误");
  EXPECT_EQ(to_json_text(r),
            R"({"from":"3","to":"0","is_recv":true,"is_from":false,"select_devices":"all",)"
            R"("request":{"action":"List","devices":"a,b","data":{"x":"2","y":"1","中":"\"\\\u0001)"
            "\x7f"
            R"("}},"reissue":null,"response":{"code":10001,"message":"请求参数错误","data":null}})");
  // Numbers with a fraction in their shortest form; large integers exactly.
  WsRequest numbers{"a", "", json::parse(R"({"f":0.1,"g":1e300,"n":-9223372036854775808,"u":18446744073709551615})")};
  // A detour through double would turn 18446744073709551615 into 18446744073709551616, so both
  // integer limits must come out digit for digit.
  EXPECT_EQ(to_json_text(numbers),
            R"({"action":"a","devices":"","data":{"f":0.1,"g":1e+300,"n":-9223372036854775808,"u":18446744073709551615}})");
  // Whatever is written reads back as the same record.
  EXPECT_EQ(*parse_to_result(to_json_text(r)), r);
}

TEST(OpenApiRecords, RecordsTurnedIntoValuesComeOutInNameOrder) {
  // A device of the page with a member too many and without "hide".
  auto devices = read_device_list(json::parse(
      R"([{"serial":"S1","width":1170,"height":2532,"connectTime":1700000000000,"extra":true,"name":"手机"}])"));
  ASSERT_TRUE(devices) << devices.error().message;
  // The unknown `extra` is gone, and each member the page left out is written with its default:
  // false, 0 or an empty string.
  EXPECT_EQ(to_value(devices->at(0)).dump(),
            R"({"connectTime":1700000000000,"height":2532,"hide":false,"intranetIp":"","mode":0,"model":"",)"
            R"("name":"手机","onlySerial":"","serial":"S1","sort":0,"sourceHeight":0,"sourceWidth":0,"width":1170})");
  EXPECT_FALSE(read_device_list(json::parse(R"({"serial":"S1"})")));
  EXPECT_FALSE(read_device_list(json::parse(R"([{"hide":"no"}])")));

  EXPECT_EQ(to_value(OpenApiWebParam{"openApi.pushEvent", "[1]", "2"}).dump(),
            R"({"key":"openApi.pushEvent","params":"[1]","type":"2"})");
  // `action_type` is not taken for `type`: it is ignored as an unknown member, and `type` stays
  // empty.
  auto param = read_web_param(json::parse(R"({"key":"k","action_type":"4"})"));
  ASSERT_TRUE(param);
  EXPECT_EQ(*param, (OpenApiWebParam{"k", "", ""}));

  auto tasks = read_action_create_list(json::parse(R"([{"actionName":"录制1","count":2,"taskInterval":[1,2]}])"));
  ASSERT_TRUE(tasks) << tasks.error().message;
  ActionCreateParam create{"actionTask.create", *tasks};
  // Lists that were never sent, here `devices` and `startTimes`, are written as null, not as empty
  // lists.
  EXPECT_EQ(to_value(create).dump(),
            R"({"key":"actionTask.create","params":[{"actionName":"录制1","count":2,"deviceInterval":0,)"
            R"("devices":null,"startTimes":null,"taskInterval":[1,2]}]})");
  // The array form fills path, startTimes, count, taskInterval, deviceInterval and devices in that
  // order. The empty taskInterval was sent, so it stays [] in the output.
  auto scripts = read_autojs_create_list(json::parse(R"([["a.js",["10:00"],1,[],0,["S1"]]])"));
  ASSERT_TRUE(scripts) << scripts.error().message;
  EXPECT_EQ(to_value(scripts->at(0)).dump(),
            R"({"count":1,"deviceInterval":0,"devices":["S1"],"path":"a.js","startTimes":["10:00"],"taskInterval":[]})");
  EXPECT_EQ(outcome(read_action_create_list(json::parse(R"({"actionName":"a"})"))), "invalid type: map, expected a sequence");
  EXPECT_NE(outcome(read_action_create_list(json::parse(R"([{"taskInterval":"1"}])"))), "ok");
  EXPECT_NE(outcome(read_action_create_list(json::parse(R"([{"devices":"S1"}])"))), "ok");
}

// These forms appear in log lines; the dispatch tests wait for one holding ConnectionId("0"), so a
// change here breaks them too.
TEST(OpenApiRecords, DebugFormsNameTheRecordAndItsMembers) {
  EXPECT_EQ((WsRequest{"list", "", std::nullopt}).debug(), R"(WsRequest { action: "list", devices: "", data: None })");
  EXPECT_EQ(WsResponse::success().debug(), R"(WsResponse { code: 10000, message: "SUCCESS", data: None })");
  EXPECT_EQ(ConnectionId{"7"}.debug(), R"(ConnectionId("7"))");
}

TEST(OpenApiActions, MatchLowerCasesOnlyWhatCanBecomeAName) {
  struct Case {
    const char* sent;
    std::optional<Action> want;
  };
  // Case is folded, but nothing is trimmed and a longer word such as "lists" does not match by its
  // beginning.
  const Case cases[] = {
      {"list", Action::list},
      {"LIST", Action::list},
      {"List", Action::list},
      {"Web_Conn_Request", Action::web_conn_request},
      {"ACTIONTAS\u212AS", Action::actiontasks},  // the Kelvin sign lower-cases to "k"
      {"getglobalclipboard", Action::getglobalclipboard},
      {" list", std::nullopt},
      {"list ", std::nullopt},
      {"", std::nullopt},
      {"L\u0130ST", std::nullopt},          // İ lower-cases to "i̇", not "i"
      {"\uff2c\uff29\uff33\uff34", std::nullopt},  // full-width letters stay what they are
      {"lists", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    EXPECT_EQ(match_action(c.sent), c.want);
  }
  // Every name in the table must match its own action, which fails if a name is not in lower case
  // or if two different actions share one.
  for (const auto& info : kActions) EXPECT_EQ(match_action(info.name), info.action);
  EXPECT_EQ(match_action(std::string(100000, 'A')), std::nullopt);
}
