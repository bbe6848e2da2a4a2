// Signed requests to the API, management and public services of service-sim: the four headers and
// their sign, the board serial, the status rule with its texts, forms, the decryption of the API
// service's results, and the brand code texts.
#include <fstream>

#include <gtest/gtest.h>

#include "api/api_serv.hpp"
#include "config/command.hpp"
#include "services/service_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "utils/crypto.hpp"

using namespace vantrel_iphone_lib;
using namespace service_test;
namespace api_serv = api::api_serv;
namespace crypto = utils::crypto;
namespace fs = std::filesystem;

namespace {

// Runs against service-sim with a made-up board serial. The serial is padded with blanks, a tab
// and a line break on purpose, so a header equal to "SN-4711" also shows that the raw text was
// trimmed before it was sent.
class SignedRequests : public ServiceTest {
 protected:
  // The serial source belongs to the api_serv namespace, not to the fixture, so it outlives a
  // test; TearDown takes it out again before the base class ends its own part.
  void SetUp() override {
    ServiceTest::SetUp();
    api_serv::set_board_serial_source([] { return std::optional<std::string>(" \tSN-4711 \r\n"); });
  }
  void TearDown() override {
    api_serv::set_board_serial_source(nullptr);
    ServiceTest::TearDown();
  }
  Result<std::string> get(const std::string& path) { return run(api_serv::api_http_get(url(Service::api, path))); }
  Result<std::string> post(Service service, const std::string& path, std::map<std::string, std::string> params) {
    return run(api_serv::api_http_post_form(url(service, path), std::move(params)));
  }
};

TEST_F(SignedRequests, SignIsTheMd5OfItsOwnTimestampAndTheConstant) {
  // Two GETs and one POST follow, so the loop below checks that both ways of sending sign alike.
  ASSERT_EQ(get("/api/check/service"), R"({"code":200,"msg":"ok"})");
  ASSERT_TRUE(get("/api/check/service"));
  ASSERT_TRUE(post(Service::management, "/api/open/client/syncClientStat", {{"devices", "3"}}));
  auto all = sim->requests();
  // Has to stop the test on failure, because all[2] is read at the end.
  ASSERT_EQ(all.size(), 3u);
  for (const auto& r : all) {
    // Gathers the four names in the order they arrived and passes over the others, such as Accept.
    // The comparison thus fixes their order, their spelling and that none is sent twice.
    std::vector<std::string> signed_names;
    for (const auto& [name, value] : r.request.headers)
      if (name == "User-Agent" || name == "timestamp" || name == "serialNumber" || name == "sign")
        signed_names.push_back(name);
    EXPECT_EQ(signed_names, (std::vector<std::string>{"User-Agent", "timestamp", "serialNumber", "sign"}));
    auto timestamp = *r.request.header("timestamp");
    // Milliseconds since 1970 have 13 digits at present, seconds only 10.
    EXPECT_EQ(timestamp.size(), 13u);
    // The sign is worked out again from the timestamp that was sent, not from the clock, so the
    // test does not depend on when it runs.
    EXPECT_EQ(r.request.header("sign"), crypto::md5_hex(timestamp + settings.request_signing_constant));
    EXPECT_EQ(r.request.header("User-Agent"), "SN-4711");
    EXPECT_EQ(r.request.header("serialNumber"), "SN-4711");
    EXPECT_EQ(r.request.header("Accept"), "*/*");
    // The simulator's own verdict on the signature, next to the one computed here.
    EXPECT_TRUE(*r.request.signature_ok);
  }
  EXPECT_EQ(all[2].request.field("devices"), "3");
}

TEST_F(SignedRequests, BoardSerialIsTrimmedOrFailed) {
  struct Case {
    std::string name;
    // Three outcomes are possible: a text, a successful reading without a serial, and an error.
    // The last two both end as "failed".
    Result<std::optional<std::string>> serial;
    std::string expected;
  };
  // The ends are trimmed first and the rest is judged afterwards: the line break in "  SN 1 \n"
  // disappears, while the one in "S\nN" remains and makes the serial "failed". A tab inside
  // passes, since an HTTP header value may hold a tab but no line break or DEL.
  std::vector<Case> cases = {
      {"blanks and a line break", std::optional<std::string>("  SN 1 \n"), "SN 1"},
      {"Unicode blanks", std::optional<std::string>("\u3000SN\u00a0"), "SN"},
      {"a tab inside", std::optional<std::string>("S\tN"), "S\tN"},
      {"only blanks", std::optional<std::string>(" \t "), "failed"},
      {"no serial", std::optional<std::string>(), "failed"},
      {"unreadable", fail("permission denied"), "failed"},
      {"a line break inside", std::optional<std::string>("S\nN"), "failed"},
      {"DEL inside", std::optional<std::string>("S\x7fN"), "failed"},
  };
  for (const auto& c : cases) {
    api_serv::set_board_serial_source([&] { return c.serial; });
    EXPECT_EQ(api_serv::board_serial_number(), c.expected) << c.name;
  }
  // "failed" is sent like any serial.
  ASSERT_TRUE(get("/api/check/service"));
  // The source set for the last row (DEL inside) is still in place, so this request had to send
  // the fallback text.
  auto sent = sim->requests().back().request;
  EXPECT_EQ(sent.header("User-Agent"), "failed");
  EXPECT_TRUE(*sent.signature_ok);
}

TEST_F(SignedRequests, StatusOutside200To299FailsWithItsText) {
  vantrel_test::LogCapture log;
  struct Case {
    unsigned status;
    std::string expected;  // empty: success
  };
  // The rows stand on both sides of the limits: 200 and 299 pass, 300 does not. 599 has no
  // registered reason phrase, so a placeholder takes its place in the message.
  std::vector<Case> cases = {
      {200, ""},
      {201, ""},
      {299, ""},
      {300, "HTTP GET 请求失败，状态码：300 Multiple Choices"},
      {404, "HTTP GET 请求失败，状态码：404 Not Found"},
      {599, "HTTP GET 请求失败，状态码：599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    service_sim::Fault f;
    f.status = c.status;
    f.body = "answer";
    // One use only, so the fault is spent by this row's request and the next row sets its own.
    f.times = 1;
    sim->set_fault(Service::api, "/api/check/service", f);
    auto body = get("/api/check/service");
    if (c.expected.empty()) {
      EXPECT_EQ(body, "answer") << c.status;
    } else {
      ASSERT_FALSE(body) << c.status;
      EXPECT_EQ(body.error().message, c.expected);
    }
  }
  // The GET hands its error to the caller and stays silent, unlike the POST at the end of this
  // test, which also logs it.
  EXPECT_TRUE(log.lines().empty()) << "a refused GET is not logged";

  // A 1xx status is never a final answer in HTTP/1.1: the exchange fails, it is not taken as one.
  service_sim::Fault informational;
  informational.status = 199;
  informational.times = 1;
  sim->set_fault(Service::api, "/api/check/service", informational);
  auto settings_now = settings;
  // A client may go on waiting for a final answer after a 1xx status; two seconds keep that wait
  // short.
  settings_now.request_timeout = 2s;
  use(settings_now);
  EXPECT_FALSE(get("/api/check/service"));
  // The text is asked for directly, because a 199 does not get as far as a status message.
  EXPECT_EQ(net::status_text(199), "199 <unknown status code>");

  service_sim::Fault missing;
  missing.status = 404;
  missing.times = 1;
  sim->set_fault(Service::management, "/api/open/client/syncClientStat", missing);
  auto refused = post(Service::management, "/api/open/client/syncClientStat", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "HTTP POST 请求失败，状态码：404 Not Found");
  // The count is compared with 1, so a second log line for the same refusal would fail the test.
  EXPECT_EQ(log.count("HTTP POST 请求失败，状态码：404 Not Found", api_serv::kLogTarget), 1u);
}

TEST_F(SignedRequests, FormsAreSentWhatwgEncodedAndAnEmptyOneKeepsItsType) {
  ASSERT_TRUE(post(Service::management, "/api/open/client/syncClientStat", {}));
  // The parameters are a std::map, so they are sent in key order: "a b" comes before "名", whose
  // first byte is higher. That makes the exact body below predictable.
  ASSERT_TRUE(post(Service::management, "/api/open/client/syncClientStat", {{"a b", "c&d=~"}, {"名", "值 1"}}));
  auto sent = records(Service::management, "/api/open/client/syncClientStat");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].request.body, "");
  // The type is sent even when there is nothing to encode, so the service can still read the body
  // as a form without fields.
  EXPECT_EQ(sent[0].request.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].request.header("Content-Length"), "0");
  // Form encoding writes a blank as "+" and escapes "~" as %7E, which ordinary URI encoding would
  // leave alone. "名" is three UTF-8 bytes and becomes %E5%90%8D.
  EXPECT_EQ(sent[1].request.body, "a+b=c%26d%3D%7E&%E5%90%8D=%E5%80%BC+1");
  EXPECT_EQ(sent[1].request.field("名"), "值 1");
}

TEST_F(SignedRequests, MissingSettingsFailBeforeAnythingIsSent) {
  auto without = settings;
  // Only the constant is taken away; the address still works, so a request could have reached the
  // simulator if the check came later.
  without.request_signing_constant.clear();
  use(without);
  auto signed_get = get("/api/check/service");
  ASSERT_FALSE(signed_get);
  EXPECT_EQ(signed_get.error().message, "未设置请求签名常量: services.toml [constants] request_signing");
  without = settings;
  // The constant is put back, which leaves the address as the only setting missing.
  without.request_signing_constant = sim->material().signing_constant;
  without.api.clear();
  use(without);
  auto address = services::service_url(Service::api, "/api/check/service");
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error().message, "未设置服务地址: services.toml [services] api");
  // Covers the refused GET above: it failed without a request being recorded.
  EXPECT_TRUE(sim->requests().empty());
}

// The API service's enciphered results, made with the run's keys.
TEST_F(SignedRequests, DecryptResponseTakesOneCanonicalBlock) {
  // The test plays the service: it enciphers with the public half, and decrypt_response has to
  // find the matching private key in the settings.
  auto api_key = crypto::RsaKey::parse(sim->material().api_reply.public_pkcs1, crypto::KeyForm::pkcs1_public, "api");
  auto other_key =
      crypto::RsaKey::parse(sim->material().account_reply.public_pkcs1, crypto::KeyForm::pkcs1_public, "other");
  ASSERT_TRUE(api_key && other_key);
  // Gives the bytes the form of a JSON string, which is how the result field looks once it is
  // written out as text.
  auto quoted = [](const std::string& bytes) { return "\"" + crypto::base64_encode(bytes) + "\""; };
  auto block = *api_key->encrypt(R"({"update_app":false})");
  auto bad_utf8 = *api_key->encrypt("\xff\xfeok");
  auto one_byte = *api_key->encrypt("x");  // 256 bytes, so its base64 ends in one "="
  std::string unpadded = crypto::base64_encode(one_byte);
  // Padded base64 has a length divisible by four, so taking one character off breaks it. For a
  // block of 256 bytes, 85 groups of three leave one byte over and the text ends in "==", of which
  // one "=" remains.
  ASSERT_TRUE(unpadded.ends_with("="));
  unpadded.pop_back();

  struct Case {
    std::string name;
    std::string input;
    Result<std::string> expected;
  };
  // The two error texts tell the stages apart. Broken base64 stops at decoding (解码密文失败). An empty
  // string, two blocks or a block for another key decode well and fail at decryption (解密失败).
  // Invalid UTF-8 in the plain text is no error: 0xFF and 0xFE each become one U+FFFD.
  std::vector<Case> cases = {
      {"one block in quotes", quoted(block), std::string(R"({"update_app":false})")},
      {"one block without quotes", crypto::base64_encode(block), std::string(R"({"update_app":false})")},
      {"invalid UTF-8", quoted(bad_utf8), std::string("\xEF\xBF\xBD\xEF\xBF\xBDok")},
      {"an empty JSON string", "\"\"", fail("解密失败")},
      {"no padding", unpadded, fail("解码密文失败")},
      {"not base64", "\"ab*d\"", fail("解码密文失败")},
      {"two blocks", quoted(block + block), fail("解密失败")},
      {"another key", quoted(*other_key->encrypt("x")), fail("解密失败")},
  };
  for (const auto& c : cases) EXPECT_EQ(api_serv::decrypt_response(c.input), c.expected) << c.name;

  // The same block that decrypted above now fails, so the key is taken from the settings in force
  // at the call and not kept from an earlier one.
  auto without = settings;
  without.api_reply_private_key.clear();
  use(without);
  EXPECT_EQ(api_serv::decrypt_response(quoted(block)), fail("无法解析私钥"));
  without.api_reply_private_key = sim->material().api_reply.private_pkcs1;  // PKCS#1, not PKCS#8
  use(without);
  EXPECT_EQ(api_serv::decrypt_response(quoted(block)), fail("无法解析私钥"));
}

TEST_F(SignedRequests, VersionCheckResultDecryptsToItsAnswer) {
  vantrel_test::LogCapture log;
  auto body = post(Service::api, "/api/check/version",
                   {{"brand_code", "QBRTN4K2PX"}, {"client_version", "3.5.59"}, {"computer_id", ""}, {"token", ""}});
  ASSERT_TRUE(body) << body.error().message;
  auto result = nlohmann::json::parse(*body).at("result");
  // The result is a JSON string, so json_value_to_string returns it with its quotes;
  // decrypt_response accepts that form and needs no unwrapping here.
  auto plain = api_serv::decrypt_response(api_serv::json_value_to_string(result));
  ASSERT_TRUE(plain) << plain.error().message;
  auto answer = nlohmann::json::parse(*plain);
  EXPECT_EQ(answer.at("update_app"), false);
  EXPECT_EQ(answer.at("version"), "3.5.59");
  EXPECT_TRUE(log.contains("响应数据：" + *plain, api_serv::kLogTarget));
}

// The configuration is looked up in the current folder, so each test works from an empty temporary
// one. The current folder belongs to the whole process and has to be put back.
class BrandCode : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // Runs before dir_ is destroyed, so the process is not standing in the folder when it is
  // removed.
  void TearDown() override { fs::current_path(old_); }
  // Opening the stream empties an older file, so a second call replaces the code.
  void sys_config(const std::string& code) {
    std::ofstream("sys_config.toml") << "[brand]\nbrand_code = \"" << code << "\"\n";
  }
  vantrel_test::TempDir dir_;
  fs::path old_;
};

TEST_F(BrandCode, TextsFromTheSystemConfiguration) {
  // A missing file gives an empty text, not an error.
  EXPECT_EQ(config::command::load_sys_config(), "");
  EXPECT_EQ(api_serv::brand_code_from_config(), "");
  sys_config("QBRTN4K2PX");
  EXPECT_EQ(config::command::load_sys_config(), R"({"brand":{"brand_code":"QBRTN4K2PX"}})");
  auto code = api_serv::brand_code_from_config();
  // The code comes back as JSON text with its quotes: 10 characters and 2 quotes make the 12
  // counted below.
  EXPECT_EQ(code, "\"QBRTN4K2PX\"");
  EXPECT_EQ(code.size(), 12u);
  sys_config("NOTABRAND1");  // not in the brand table
  EXPECT_EQ(api_serv::brand_code_from_config(), "");

  // "token" is put in first but comes out second, since nlohmann::json sorts object keys. The
  // Chinese character stays as it is and only the quote is escaped.
  nlohmann::json object = nlohmann::json::object();
  object["token"] = "t";
  object["brand_code"] = "中\"";
  EXPECT_EQ(api_serv::json_value_to_string(object), R"({"brand_code":"中\"","token":"t"})");
  EXPECT_EQ(api_serv::json_value_to_string(nullptr), "null");
}

}  // namespace
