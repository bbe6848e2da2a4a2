// The account commands as the page calls them, through the dispatcher against service-sim: the
// computer identity, sign-in with its token cache, the registration and code family, the
// page-chosen request, the system configuration and the ticket pictures; and a trace-level log
// of all of it that shows no secret.
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "platform/registry.hpp"
#include "platform/system_info.hpp"
#include "secure/api.hpp"
#include "secure/command.hpp"
#include "support/log_capture.hpp"

using namespace vantrel_iphone_lib;
using namespace account_test;
using service_sim::Fault;
using service_sim::Reply;
using service_sim::Request;
using service_sim::Scenario;

namespace {

// A fault that answers with the given HTTP status and leaves the other settings at their defaults.
Fault status_fault(unsigned status) {
  Fault f;
  f.status = status;
  return f;
}

// Opens the key that the identity command uses, in the configuration folder of the running test.
// The result is not checked, so it must not be called after block_registry().
platform::RegistryKey registry_key() { return platform::RegistryKey::open_or_create("Software\\vantrel")->key; }

// ---------------------------------------------------------------- identity

class ComputerIdentity : public AccountTest {};

TEST_F(ComputerIdentity, FirstCallStoresAUuidAndLaterCallsAgree) {
  auto first = text_of(*call("get_computer_id"));
  auto stored = registry_key().read("DiskSerial");
  ASSERT_TRUE(stored);
  // Taking the string out of the variant also checks the kind: any other kind of value would
  // throw.
  auto uuid = std::get<std::string>(*stored);
  EXPECT_EQ(uuid.size(), 36u);
  // In the 8-4-4-4-12 form the third group begins at index 8 + 1 + 4 + 1 = 14, and its first digit
  // is the version, 4 for a random UUID.
  EXPECT_EQ(uuid[14], '4');
  // The identity is the MD5 of processor, board, stored text and constant in that order, with the
  // blank at the end of the board's text kept.
  EXPECT_EQ(first, identity(kProcessor, kBoard, uuid));
  EXPECT_EQ(text_of(*call("get_computer_id")), first);
}

TEST_F(ComputerIdentity, StoredValuesAreReadOrReplaced) {
  vantrel_test::LogCapture log("debug");
  struct Case {
    const char* name;
    platform::RegistryValue value;
    std::optional<std::string> kept;  // the stored text used as it is; none: replaced
  };
  // An empty text or a number cannot serve as the stored part and is replaced by a new UUID. A
  // list is joined with line breaks, so {"a", "b"} enters the digest as "a\nb", and an expandable
  // text enters it unexpanded.
  const Case cases[] = {
      {"empty", std::string(), std::nullopt},
      {"number", std::uint32_t{7}, std::nullopt},
      {"multi", platform::MultiString{{"a", "b"}}, "a\nb"},
      {"expand", platform::ExpandString{"x%y%"}, "x%y%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row overwrites what the row before left, so the rows do not depend on each other.
    ASSERT_TRUE(registry_key().write("DiskSerial", c.value));
    auto id = text_of(*call("get_computer_id"));
    auto after = *registry_key().read("DiskSerial");
    if (c.kept) {
      EXPECT_EQ(id, identity(kProcessor, kBoard, *c.kept));
      // Using the value does not rewrite it as a plain string: the list is still a list
      // afterwards.
      EXPECT_EQ(after, c.value);  // left as it is
    } else {
      auto uuid = std::get<std::string>(after);
      EXPECT_EQ(uuid.size(), 36u);
      EXPECT_EQ(id, identity(kProcessor, kBoard, uuid));
    }
  }
  EXPECT_TRUE(log.contains("read_disk_serial获取注册表值错误:", utils::secure_util::kLogTarget));
}

TEST_F(ComputerIdentity, HardwareReportsGiveUnknownOrEmptyInputs) {
  // The two fallbacks differ: a processor that reports nothing becomes "Unknown", while a board
  // query that fails adds an empty text. The digest is still made from them and the stored UUID.
  hardware(std::optional<std::string>{}, Report(std::unexpected(Error{"query failed"})));
  auto id = text_of(*call("get_computer_id"));
  auto uuid = std::get<std::string>(*registry_key().read("DiskSerial"));
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id, identity("Unknown", "", uuid));
}

TEST_F(ComputerIdentity, AnUnwritableRegistryGivesNoIdentity) {
  vantrel_test::LogCapture log("debug");
  // A file in the folder's place stops root as well, which permission bits would not.
  block_registry();
  // The value is JSON text, so an empty identity shows as two quotation marks.
  EXPECT_EQ(call("get_computer_id")->value(), R"("")");
  EXPECT_TRUE(log.contains("get_computer_id获取md5错误:DiskSerial 写入注册表错误", utils::secure_util::kLogTarget));
}

TEST_F(ComputerIdentity, ConcurrentFirstCallsAgree) {
  std::vector<std::shared_ptr<command_test::Answer>> answers;
  // All eight calls are started before the first is waited for, so they compete to store the first
  // UUID. If two of them each used a UUID of their own, their digests would differ.
  for (int i = 0; i < 8; ++i) answers.push_back(command_test::start_call("get_computer_id", json::object()));
  for (auto& a : answers) ASSERT_TRUE(a->wait());
  for (auto& a : answers) EXPECT_EQ(a->value(), answers[0]->value());
  // Eight empty answers would agree too; the length of an MD5 in hexadecimal rules that out.
  EXPECT_EQ(json::parse(answers[0]->value()).get<std::string>().size(), 32u);
}

TEST_F(ComputerIdentity, ComputerNameIsTheVariableOrTheHostName) {
  {
    vantrel_test::ScopedEnv name("COMPUTERNAME", "DESK-7");
    EXPECT_EQ(call("get_computer_name")->value(), command_test::quoted("DESK-7"));
  }
  // The variable is unset for the second half, so a value from the machine running the test cannot
  // take the place of the host name.
  vantrel_test::ScopedEnv none("COMPUTERNAME", std::nullopt);
  EXPECT_EQ(call("get_computer_name")->value(), command_test::quoted(platform::computer_name()));
}

// ---------------------------------------------------------------- sign-in

class SignIn : public AccountTest {
 protected:
  std::string demo_user, demo_password;
  // The base sets up the simulator first; the demo account is then taken from its scenario, so the
  // tests need not repeat the credentials.
  void SetUp() override {
    AccountTest::SetUp();
    sim->with_scenario([&](Scenario& s) {
      demo_user = s.demo_user;
      demo_password = s.demo_password;
    });
  }
  // Signs in with the demo account. Once it succeeds the token cache exists, which the tests of
  // token-bearing commands rely on.
  std::shared_ptr<command_test::Answer> login() {
    return call("client_login", {{"userName", demo_user}, {"password", demo_password}});
  }
  // Sign-in replies of the test's own making.
  void login_reply(Reply reply) {
    // The handler keeps its own copy of the reply, because it is called after this function has
    // returned.
    sim->set_route(Service::account, "/clientLogin", [reply](const Request&, Scenario&) { return reply; });
  }
};

TEST_F(SignIn, SignInCachesTheTokenAndSignOutDeletesIt) {
  // The flag is lowered first, so that finding it raised below is the work of the sign-in.
  secure::api::events_reconnect().store(false);
  auto answer = login();
  auto text = text_of(*answer);
  auto data = json::parse(text);
  std::vector<std::string> names;
  for (auto it = data.begin(); it != data.end(); ++it) names.push_back(it.key());
  // A parsed json object keeps its members sorted by name, so this compares which members there
  // are and not the order they were sent in.
  EXPECT_EQ(names, (std::vector<std::string>{"create_time", "identify_num", "invitation", "phone_number", "real_name",
                                             "token", "user_name"}));
  EXPECT_TRUE(secure::api::events_reconnect().load());

  // What was sent: the record's members in their order.
  auto sent = records(Service::account, "/clientLogin").back().request.record;
  ASSERT_TRUE(sent);
  // The expected record is passed through plain json, which sorts its members by name before the
  // text is made.
  EXPECT_EQ(sent->dump(), json::parse(nlohmann::ordered_json{{"brand_code", kBrand},
                                                             {"computer_id", text_of(*call("get_computer_id"))},
                                                             {"user_name", demo_user},
                                                             {"password", demo_password},
                                                             {"cur_version", "3.5.59"},
                                                             {"data_type", 1}}
                                                 .dump())
                              .dump());

  struct stat st {};
  ASSERT_EQ(::stat(cache_file().c_str(), &st), 0);
  // The file has one fixed size, and the token has to fit into it: a token of 246 bytes gets no
  // cache in the test of the replies below.
  EXPECT_EQ(st.st_size, 256);
  // The mask removes the file type from the mode; what is left must give the owner alone read and
  // write access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*secure::service::read_token_cache(), data["token"]);

  EXPECT_EQ(call("check_client_token")->value(), "true");
  // Lowered again, so that the raise by the sign-out is seen apart from the one by the sign-in.
  secure::api::events_reconnect().store(false);
  EXPECT_EQ(call("client_logout")->value(), "true");
  EXPECT_TRUE(secure::api::events_reconnect().load());
  // The first sign-out deleted the cache, so this one has nothing to delete and says so.
  EXPECT_EQ(call("client_logout")->value(), "false");
  // Signed out: the check asks nothing.
  auto asked = records(Service::account, "/checkClientToken").size();
  EXPECT_EQ(call("check_client_token")->value(), "false");
  // The number of requests is unchanged, so the false came from the missing cache and not from the
  // service.
  EXPECT_EQ(records(Service::account, "/checkClientToken").size(), asked);
}

TEST_F(SignIn, RepliesDecideWhetherTheCacheIsWritten) {
  // Builds login data with three of the seven members, so that the answer has to fill in the other
  // four.
  auto login_data = [](std::string token) {
    nlohmann::ordered_json d;
    d["user_name"] = "u";  // members in another order than the answer's
    d["token"] = std::move(token);
    d["create_time"] = "2026-01-05 10:20:30";
    return d;
  };
  auto no_create_time = login_data("t");
  no_create_time.erase("create_time");
  struct Case {
    const char* name;
    Reply reply;
    std::string answer;  // "" : the login data
    bool cached;
  };
  // Login data with a token counts whatever the code, so 100001 still signs in. Without data the
  // service's message is passed on. Data without create_time, a token too long to cache and an
  // HTTP error all give the same warning key, and no cache is written.
  const Case cases[] = {
      {"token under another code", Reply::data(100001, "注意", login_data("tok-1")), "", true},
      {"success without data", Reply::data(100000, "请先注册"), "请先注册", false},
      {"no create_time", Reply::data(100000, "ok", no_create_time), "server.loginWarn", false},
      {"token of 246 bytes", Reply::data(100000, "ok", login_data(std::string(246, 't'))), "server.loginWarn", false},
      {"service down", Reply::text(503, "down"), "server.loginWarn", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first row writes a cache, which would otherwise still be there when the later rows
    // expect none.
    fs::remove(cache_file());
    login_reply(c.reply);
    auto text = text_of(*login());
    // The answer has a fixed set of members sorted by name: those the service left out are null,
    // and the order of the reply is lost.
    if (c.answer.empty())
      EXPECT_EQ(text, R"({"create_time":"2026-01-05 10:20:30","identify_num":null,"invitation":null,)"
                      R"("phone_number":null,"real_name":null,"token":"tok-1","user_name":"u"})");
    else
      EXPECT_EQ(text, c.answer);
    EXPECT_EQ(fs::exists(cache_file()), c.cached);
  }
  // Nothing half-written is left beside the cache.
  for (const auto& entry : fs::directory_iterator(cache_file().parent_path()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST_F(SignIn, BrokenCachesReadAsSignedOutWithOneErrorLine) {
  // A valid cache is 256 bytes long, so an empty file and one of 300 bytes stand for one cut short
  // and one too long.
  for (std::size_t size : {0u, 300u}) {
    SCOPED_TRACE(size);
    // A new capture in each round lets the count below be exactly one.
    vantrel_test::LogCapture log("error");
    fs::create_directories(cache_file().parent_path());
    std::ofstream(cache_file(), std::ios::binary) << std::string(size, 'x');
    EXPECT_EQ(call("check_client_token")->value(), "false");
    EXPECT_EQ(log.count("解密token缓存错误: ", secure::service::kLogTarget), 1u);
    // A cache that cannot be read leaves no token to ask about, so no request is made.
    EXPECT_TRUE(records(Service::account, "/checkClientToken").empty());
  }
}

TEST_F(SignIn, TokenCheckCountsTheTokenValidWhileTheServiceCannotBeAsked) {
  text_of(*login());
  sim->set_fault(Service::account, "/checkClientToken", status_fault(503));
  // An outage must not sign the user out, so an HTTP error counts as a valid token.
  EXPECT_EQ(call("check_client_token")->value(), "true");
  sim->clear_faults();
  // A proper answer is believed, and it needs both halves: the success code without data gives
  // false, and so does true under the code 100401.
  for (auto reply : {Reply::data(100000, "ok"), Reply::data(100401, "无效token", true)}) {
    sim->set_route(Service::account, "/checkClientToken", [reply](const Request&, Scenario&) { return reply; });
    EXPECT_EQ(call("check_client_token")->value(), "false");
  }
}

// ---------------------------------------------------------------- registration and codes

class CodeFamily : public SignIn {};

TEST_F(CodeFamily, AnswersOkTheServicesMessageOrTheFixedText) {
  std::string code;
  sim->with_scenario([&](Scenario& s) { code = s.verification_code; });
  // Registers the same new user with the given code, so a second call meets an account that
  // exists.
  auto reg = [&](std::string c) {
    return call("client_register",
                {{"userName", "new@vantrel.test"}, {"verifyCode", c}, {"password", "pw-9"}, {"invitation", "INV42"}});
  };
  EXPECT_EQ(text_of(*reg(code)), "OK");
  EXPECT_EQ(text_of(*reg(code)), "账号已存在");  // the service's message
  auto sent = records(Service::account, "/clientRegister").back().request.record;
  EXPECT_EQ(sent->dump(), json::parse(nlohmann::ordered_json{{"brand_code", kBrand},
                                                             {"computer_id", text_of(*call("get_computer_id"))},
                                                             {"user_name", "new@vantrel.test"},
                                                             {"verify_code", code},
                                                             {"password", "pw-9"},
                                                             {"invitation", "INV42"}}
                                                 .dump())
                              .dump());
  // The reset has no invitation argument, but its record still carries the member, as an empty
  // text.
  EXPECT_EQ(text_of(*call("client_pwd_reset", {{"userName", "new@vantrel.test"}, {"verifyCode", code}, {"password", "p2"}})),
            "OK");
  EXPECT_EQ(records(Service::account, "/clientPwdReset").back().request.record->at("invitation"), "");

  // The fixed texts, with the service down.
  sim->set_fault(Service::account, "*", status_fault(500));
  struct Case {
    const char* command;
    json args;
    const char* text;
  };
  // Each command has its own text for a failure. For client_register it is the command's name, and
  // for send_verify_code it is empty.
  const Case cases[] = {
      {"client_register", {{"userName", "a"}, {"verifyCode", "1"}, {"password", "p"}, {"invitation", ""}}, "client_register"},
      {"client_pwd_reset", {{"userName", "a"}, {"verifyCode", "1"}, {"password", "p"}}, "重置密码异常"},
      {"send_sms_verify_code", {{"phoneNumber", "1"}, {"sendType", 1}}, "验证短信发送失败，请稍后重试"},
      {"verify_sms_code", {{"phoneNumber", "1"}, {"sendType", 1}, {"code", "1"}}, "短信验证失败"},
      {"send_verify_code", {{"mail", "a@b.c"}, {"mailType", 1}}, ""},
  };
  // text_of also expects the call to have resolved: these commands report a failed request as
  // their text and do not reject.
  for (const auto& c : cases) EXPECT_EQ(text_of(*call(c.command, c.args)), c.text) << c.command;
  sim->clear_faults();

  // A `data` that is no flag is a failure too.
  sim->set_route(Service::account, "/sendVerifyCode",
                 [](const Request&, Scenario&) { return Reply::data(100000, "ok", "text"); });
  // The code says success, but the data is a text where a flag is needed, so the answer is the
  // fixed text, which is empty for this command.
  EXPECT_EQ(text_of(*call("send_verify_code", {{"mail", "a@b.c"}, {"mailType", 2}})), "");
  // A negative type never reaches the command.
  EXPECT_FALSE(call("send_sms_verify_code", {{"phoneNumber", "1"}, {"sendType", -1}})->ok());
}

TEST_F(CodeFamily, SmsCommandsCarryTheTokenFromType3Up) {
  text_of(*login());
  auto token = *secure::service::read_token_cache();
  std::string code;
  sim->with_scenario([&](Scenario& s) { code = s.verification_code; });
  // Type 2 is the last below the limit, so its record has an empty token although the user is
  // signed in; type 3 is the first to carry the cached one.
  EXPECT_EQ(text_of(*call("send_sms_verify_code", {{"phoneNumber", "13800138000"}, {"sendType", 2}})), "OK");
  EXPECT_EQ(records(Service::account, "/sendSmsCode").back().request.record->at("token"), "");
  EXPECT_EQ(text_of(*call("send_sms_verify_code", {{"phoneNumber", "13800138000"}, {"sendType", 3}})), "OK");
  EXPECT_EQ(records(Service::account, "/sendSmsCode").back().request.record->at("token"), token);

  EXPECT_EQ(text_of(*call("verify_sms_code", {{"phoneNumber", "139"}, {"sendType", 3}, {"code", code}})), "OK");
  auto sent = records(Service::account, "/verificationSmsCode").back().request.record;
  std::vector<std::string> names;
  for (auto it = sent->begin(); it != sent->end(); ++it) names.push_back(it.key());
  EXPECT_EQ(sent->at("token"), token);
  // The page supplies neither name nor identity number here, and both still go out as empty texts.
  EXPECT_EQ(sent->at("real_name"), "");
  EXPECT_EQ(sent->at("identify_num"), "");
  EXPECT_EQ(sent->at("send_type"), 3);

  call("client_logout");
  // Without a cache the request is still sent, with an empty token, and the service's refusal
  // becomes the answer.
  EXPECT_EQ(text_of(*call("send_sms_verify_code", {{"phoneNumber", "1"}, {"sendType", 3}})), "无效token");
  EXPECT_EQ(records(Service::account, "/sendSmsCode").back().request.record->at("token"), "");
}

// ---------------------------------------------------------------- page-chosen requests

class CommonRequest : public SignIn {};

TEST_F(CommonRequest, CommonFieldsReplaceThePagesAndTheReplyComesUnread) {
  text_of(*login());
  auto token = *secure::service::read_token_cache();
  // The page sends a token and a brand code of its own. Both must be overwritten by the program's
  // values, while page, which is no common field, passes through.
  auto answer = call("tp_common_request",
                     {{"api", "/ticket/list"}, {"params", {{"page", 2}, {"token", "mine"}, {"brand_code", "X"}}}});
  auto sent = records(Service::account, "/ticket/list").back().request.record;
  ASSERT_TRUE(sent);
  // Whole objects are compared, so a missing or an additional member fails, while the order does
  // not matter.
  EXPECT_EQ(*sent, (json{{"page", 2},
                         {"token", token},
                         {"computer_id", text_of(*call("get_computer_id"))},
                         {"brand_code", kBrand},
                         {"cur_version", "3.5.59"}}));
  // The page gets the entire reply, with code and message, and not only its data.
  EXPECT_EQ(json::parse(text_of(*answer)), (json{{"code", 100000}, {"msg", "success"}, {"data", nullptr}}));

  // A refusal is handed over as it came.
  sim->set_route(Service::account, "/refuse",
                 [](const Request&, Scenario&) { return Reply::data(100401, "无效token", json{{"x", 1}}); });
  // A refusing code still resolves the call; the page has to look at the code itself.
  EXPECT_EQ(json::parse(text_of(*call("tp_common_request", {{"api", "/refuse"}, {"params", json::object()}}))),
            (json{{"code", 100401}, {"msg", "无效token"}, {"data", {{"x", 1}}}}));

  sim->set_fault(Service::account, "/gone", status_fault(404));
  // An HTTP error, unlike a refusing code, brings no reply to hand over, so the call is rejected
  // with the status in its text.
  auto gone = call("tp_common_request", {{"api", "/gone"}, {"params", json::object()}});
  EXPECT_FALSE(gone->ok());
  EXPECT_EQ(gone->value(), command_test::quoted("HTTP POST 请求失败，状态码：404 Not Found"));
}

TEST_F(CommonRequest, RefusedBeforeAnyRequest) {
  vantrel_test::LogCapture log("error");
  // The count taken here is compared at the end, to show that none of these calls reached the
  // service.
  auto before = sim->requests(Service::account).size();
  // Each of these either lacks the leading slash or contains a control character, 0x7f included.
  // In a URL the text before an "@" is user information, so such a path put straight after a host
  // name would make the request go to another host.
  for (const char* api : {"@evil.example/x", "x/y", "", "/a\nb", "/a\x7f"}) {
    auto a = call("tp_common_request", {{"api", api}, {"params", json::object()}});
    EXPECT_FALSE(a->ok()) << api;
    EXPECT_EQ(a->value(), command_test::quoted("请求路径错误")) << api;
  }
  // The parameters have to be an object, as the common fields are added to it by name.
  EXPECT_FALSE(call("tp_common_request", {{"api", "/x"}, {"params", json::array()}})->ok());
  // From here on no identity can be made: the call also removes the registry stored so far. It
  // comes after the checks of the path, which are thus made with a working registry.
  block_registry();
  auto a = call("tp_common_request", {{"api", "/x"}, {"params", json::object()}});
  // The identity command answers an empty text in this state; here the same state is an error,
  // because the request must carry an identity.
  EXPECT_EQ(a->value(), command_test::quoted("机器码为空"));
  EXPECT_FALSE(a->ok());
  EXPECT_EQ(sim->requests(Service::account).size(), before);
  EXPECT_TRUE(log.contains("common_request err: 机器码为空", secure::command::kLogTarget));
}

TEST_F(CommonRequest, SystemConfigurationAnswersItsValueOrOneText) {
  EXPECT_EQ(text_of(*call("get_system_config", {{"key", "max_devices"}})), "200");
  EXPECT_EQ(records(Service::cloud, "/getSystemConfig").back().request.record->dump(),
            json::parse(nlohmann::ordered_json{{"brand_code", kBrand},
                                               {"computer_id", text_of(*call("get_computer_id"))},
                                               {"key", "max_devices"}}
                            .dump())
                .dump());
  call("get_system_config");
  // A call without the argument still sends the member, as null.
  EXPECT_TRUE(records(Service::cloud, "/getSystemConfig").back().request.record->at("key").is_null());

  struct Case {
    const char* name;
    Reply reply;
    const char* text;
  };
  // Null data under the success code is an empty value and no failure. Another code is a failure
  // even when it brings a text, and so is data that is not a text, such as the number 5.
  const Case cases[] = {
      {"data null", Reply::data(100000, "ok"), ""},
      {"another code", Reply::data(100001, "无权限", "v"), "网络异常，请稍后重试"},
      {"data a number", Reply::data(100000, "ok", 5), "网络异常，请稍后重试"},
      {"service down", Reply::text(500, "x"), "网络异常，请稍后重试"},
  };
  for (const auto& c : cases) {
    // Each route holds its own copy of the reply and takes the place of the route of the row
    // before.
    sim->set_route(Service::cloud, "/getSystemConfig", [r = c.reply](const Request&, Scenario&) { return r; });
    EXPECT_EQ(text_of(*call("get_system_config", {{"key", nullptr}})), c.text) << c.name;
  }
}

// ---------------------------------------------------------------- ticket pictures

class TicketImages : public SignIn {};

TEST_F(TicketImages, UploadAndDelete) {
  // 137 is 0x89, and 80, 78 and 71 are the letters PNG. The zero and the 255 show that the bytes
  // travel as binary data and are neither cut nor re-encoded.
  const json bytes = {137, 80, 78, 71, 0, 255};
  auto up = call("upload_ticket_image", {{"fileName", R"(my "shot"\1.PNG)"}, {"bytes", bytes}});
  auto address = text_of(*up);
  auto sent = records(Service::account, "/uploadTicketImage").back().request;
  std::vector<std::string> names;
  for (const auto& p : sent.parts) names.push_back(p.name);
  // The parts are kept in the order they were sent, so this checks the order too, with the file
  // last.
  EXPECT_EQ(names, (std::vector<std::string>{"token", "brand_code", "computer_id", "cur_version", "file"}));
  EXPECT_EQ(sent.parts[1].body, kBrand);
  EXPECT_EQ(sent.parts[3].body, "3.5.59");
  // The extension is matched without regard to case: the name ends in .PNG.
  EXPECT_EQ(sent.parts[4].content_type, "image/png");
  // The length is given because the content has a zero byte in the middle.
  EXPECT_EQ(sent.parts[4].body, std::string("\x89PNG\0\xff", 6));
  // In the part's header a quotation mark and a backslash in the name each get a backslash before
  // them, so that the mark does not end the name early.
  EXPECT_NE(sent.body.find(R"(filename="my \"shot\"\\1.PNG")"), std::string::npos);
  EXPECT_FALSE(sent.parts[0].content_type);  // text parts carry no type

  auto del = call("delete_ticket_image", {{"url", "  " + address + "\t"}});
  EXPECT_TRUE(del->ok()) << del->value();
  // A deletion has no value to return, which is null in JSON.
  EXPECT_EQ(del->value(), "null");
  // The blanks and the tab around the address are gone from what was sent.
  EXPECT_EQ(records(Service::account, "/deleteTicketImage").back().request.field("url"), address);
  auto again = call("delete_ticket_image", {{"url", address}});
  // The picture is already deleted, so the service refuses, and here a refusal rejects the call
  // with the service's message.
  EXPECT_FALSE(again->ok());
  EXPECT_EQ(again->value(), command_test::quoted("图片不存在"));
}

TEST_F(TicketImages, ContentTypesByExtension) {
  // Only a dot inside the last part of the name starts an extension. In "dir.d/a" the dot belongs
  // to the folder, and ".png" is a name that begins with a dot. A backslash separates folders as
  // well, so "x\\.heic" is treated like ".heic".
  for (auto [name, type] : std::vector<std::pair<std::string, std::string>>{{"a.PNG", "image/png"},
                                                                           {"a.jpeg", "image/jpeg"},
                                                                           {"dir.d/a", "application/octet-stream"},
                                                                           {".png", "application/octet-stream"},
                                                                           {"x\\.heic", "application/octet-stream"},
                                                                           {"b.heic", "image/heic"},
                                                                           {"c.unknownext", "application/octet-stream"}})
    EXPECT_EQ(secure::api::content_type_for(name), type) << name;
}

TEST_F(TicketImages, FailuresRejectWithTheirText) {
  vantrel_test::LogCapture log("error");
  auto before = sim->requests(Service::account).size();
  // A name of blanks counts as no name and gets the same text as a file without content.
  EXPECT_EQ(call("upload_ticket_image", {{"fileName", "  "}, {"bytes", {1}}})->value(), command_test::quoted("文件不能为空"));
  EXPECT_EQ(call("upload_ticket_image", {{"fileName", "a.png"}, {"bytes", json::array()}})->value(), command_test::quoted("文件不能为空"));
  EXPECT_EQ(call("delete_ticket_image", {{"url", " "}})->value(), command_test::quoted("删除地址不能为空"));
  // 256 is one more than a byte can hold, so the call is rejected; its text is left open here.
  EXPECT_FALSE(call("upload_ticket_image", {{"fileName", "a.png"}, {"bytes", {256}}})->ok());
  // All four calls above failed before a request was made.
  EXPECT_EQ(sim->requests(Service::account).size(), before);
  EXPECT_TRUE(log.contains("upload_ticket_image err: 文件不能为空", secure::command::kLogTarget));

  auto plain = [](std::string body) { return Reply::text(200, std::move(body)); };
  struct Case {
    const char* name;
    Reply reply;
    std::string upload;  // the rejection text
    std::optional<std::string> del;  // none: the deletion succeeds
  };
  // Null data means different things to the two commands: an upload needs the address it should
  // contain and fails, while a deletion needs nothing back and succeeds. A refusing code or an
  // HTTP error fails both with the same text.
  const Case cases[] = {
      {"data null", plain(R"({"code":100000,"msg":"ok","data":null})"), "未获取到上传地址", std::nullopt},
      {"refused", plain(R"({"code":100002,"msg":"图片过大","data":null})"), "图片过大", "图片过大"},
      {"status", Reply::text(502, "x"), "HTTP POST 请求失败，状态码：502 Bad Gateway",
       "HTTP POST 请求失败，状态码：502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/uploadTicketImage", "/deleteTicketImage"})
      sim->set_route(Service::account, path, [r = c.reply](const Request&, Scenario&) { return r; });
    auto up = call("upload_ticket_image", {{"fileName", "a.png"}, {"bytes", {1}}});
    EXPECT_FALSE(up->ok());
    EXPECT_EQ(up->value(), command_test::quoted(c.upload));
    auto del = call("delete_ticket_image", {{"url", "u"}});
    // The optional holds the text of the rejection, so an empty one stands for success.
    EXPECT_EQ(del->ok(), !c.del);
    if (c.del) {
      EXPECT_EQ(del->value(), command_test::quoted(*c.del));
    }
  }
  // Not JSON: the reader's text, whatever it says.
  sim->set_route(Service::account, "/uploadTicketImage", [](const Request&, Scenario&) { return Reply::text(200, "<html>"); });
  EXPECT_FALSE(call("upload_ticket_image", {{"fileName", "a.png"}, {"bytes", {1}}})->ok());
}

// ---------------------------------------------------------------- the log

TEST_F(SignIn, ATraceLogHoldsNoSecretOrPersonalData) {
  // The capture begins before the first command, at the most talkative level, so that the lines of
  // all the calls below are searched.
  vantrel_test::LogCapture log("trace");
  const std::string code = "VC-918273";  // a code no other text could hold by chance
  // The service has to expect this code, or the registration and the sign-in that depends on it
  // would fail.
  sim->with_scenario([&](Scenario& s) { s.verification_code = code; });
  call("client_register", {{"userName", "secret.person@vantrel.test"}, {"verifyCode", code}, {"password", "Pw-XYZ-123"},
                           {"invitation", "INVITE-778"}});
  call("client_login", {{"userName", "secret.person@vantrel.test"}, {"password", "Pw-XYZ-123"}});
  auto token = *secure::service::read_token_cache();
  // An empty token would be found in any line, as an empty text is part of every text. This also
  // shows that the sign-in worked, so that the later calls had a token to leak.
  ASSERT_FALSE(token.empty());
  call("check_client_token");
  // Type 3 makes this request carry the token as well as the code.
  call("verify_sms_code", {{"phoneNumber", "13900001111"}, {"sendType", 3}, {"code", code}});
  // The parameters are the page's own, so the password here is in a member that the command knows
  // nothing about.
  call("tp_common_request", {{"api", "/x"}, {"params", {{"password", "Pw-XYZ-123"}}}});
  call("get_system_config", {{"key", "max_devices"}});
  call("upload_ticket_image", {{"fileName", "a.png"}, {"bytes", {1}}});

  // The masked form keeps the first letter and the domain of a mail address. Finding it proves
  // that the user was logged at all, so the search below does not pass merely because the log is
  // empty.
  EXPECT_TRUE(log.contains("client_login: s***@vantrel.test"));
  EXPECT_TRUE(log.contains("注册新客户: s***@vantrel.test, I***"));
  std::vector<std::string> secrets{"Pw-XYZ-123", token, "secret.person", "INVITE-778", code};
  for (const auto* key : {&settings.account_request_public_key, &settings.account_reply_private_key,
                          &settings.token_cache_private_key}) {
    // Of each key the first 24 characters of its longer lines are looked for, which finds a key
    // even where a line was logged in part. The marker lines and lines of up to 20 characters are
    // left out, since they are not secret or could match by chance.
    std::istringstream lines(*key);
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with("-----") && line.size() > 20) secrets.push_back(line.substr(0, 24));
  }
  for (const auto& line : log.lines())
    for (const auto& secret : secrets) EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
}

}  // namespace
