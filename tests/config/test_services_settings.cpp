// services.toml: where it is looked for, what it holds, the secrets a readable file loses, and the
// text a request gets when an address is missing.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "config/services.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

using namespace vantrel_iphone_lib;
namespace services = config::services;
namespace fs = std::filesystem;

namespace {

// Sets just one of the limits, so that the tests can tell values from the file from defaults. The
// multi-line key checks that line breaks inside a value are kept.
constexpr const char* kFull = R"(
[services]
account = "https://account.example"
cloud = "https://cloud.example:8443"
api = "https://api.example"
management = "https://manage.example"
public = "http://127.0.0.1:9000"
lan_test_host = "10.0.0.5"
[tls]
ca_file = "/etc/ca.pem"
[keys]
account_request_public_key = """-----BEGIN RSA PUBLIC KEY-----
AAAA
-----END RSA PUBLIC KEY-----
"""
account_reply_private_key = "reply-key"
api_reply_private_key = "api-key"
token_cache_private_key = "cache-key"
[constants]
request_signing = "c2lnbmluZy1jb25zdGFudC0xMjM0NTY="
computer_identity = "0123456789abcdef0123456789abcdef"
[limits]
request_timeout_ms = 5000
)";

// Sets the mode explicitly because the umask would otherwise decide it. The default 0600 lets only
// the owner read the file, which the secrets need in order to be used. The path is returned so
// that the call can stand inside read_settings().
fs::path write(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(ServicesSettings, ReadsEveryValueWithTheDefaultsForTheRest) {
  vantrel_test::TempDir dir;
  auto s = services::read_settings(write(dir.path() / "services.toml", kFull));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->account, "https://account.example");
  EXPECT_EQ(s->address(services::Service::cloud), "https://cloud.example:8443");
  EXPECT_EQ(s->address(services::Service::public_service), "http://127.0.0.1:9000");
  EXPECT_EQ(s->lan_test_host, "10.0.0.5");
  EXPECT_EQ(s->ca_file, "/etc/ca.pem");
  EXPECT_TRUE(s->account_request_public_key.starts_with("-----BEGIN RSA PUBLIC KEY-----\nAAAA"));
  EXPECT_EQ(s->token_cache_private_key, "cache-key");
  // The text in the file is 32 characters long, and the stored value has the same length.
  EXPECT_EQ(s->request_signing_constant.size(), 32u);
  EXPECT_EQ(s->computer_identity_constant, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(s->request_timeout, std::chrono::milliseconds(5000));
  // From here the values are defaults, as kFull names only request_timeout_ms. The reply limit is
  // 16 MiB, or 16777216 bytes.
  EXPECT_EQ(s->connect_timeout, std::chrono::milliseconds(20000));
  EXPECT_EQ(s->stream_idle_timeout, std::chrono::milliseconds(120000));
  EXPECT_EQ(s->reply_limit, 16u * 1024 * 1024);
  // The connection options take over the CA file and the request timeout of 5000 ms from the
  // settings.
  auto o = s->https_options();
  EXPECT_EQ(o.ca_file, "/etc/ca.pem");
  EXPECT_EQ(o.timeout, std::chrono::milliseconds(5000));
}

TEST(ServicesSettings, ARefusedFileSaysWhichValue) {
  vantrel_test::TempDir dir;
  struct Case {
    std::string text;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"[services]\naccount = \"https://a.example/api\"\n", "[services] account"},
      {"[services]\napi = \"https://a.example/\"\n", "[services] api"},
      {"[services]\ncloud = \"http://a.example\"\n", "[services] cloud"},
      {"[services]\nmanagement = 5\n", "[services] management"},
      {"[limits]\nrequest_timeout_ms = 0\n", "request_timeout_ms"},
      {"[keys\n", "line 1"},
  };
  for (const auto& c : cases) {
    auto s = services::read_settings(write(dir.path() / "bad.toml", c.text));
    ASSERT_FALSE(s) << c.text;
    // Looks only for the part that leads to the faulty value, so the rest of the wording may
    // change.
    EXPECT_NE(s.error().message.find(c.expected), std::string::npos) << s.error().message;
  }
  EXPECT_FALSE(services::read_settings(dir.path() / "missing.toml"));
}

TEST(ServicesSettings, SecretsOfAFileOthersCanReadAreNotUsed) {
  vantrel_test::TempDir dir;
  vantrel_test::LogCapture log;
  // Mode 0644 adds read permission for the group and others, which is enough to drop the secrets.
  // Reading still succeeds.
  auto s = services::read_settings(write(dir.path() / "services.toml", kFull, 0644));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->account, "https://account.example");  // addresses and limits stay
  EXPECT_EQ(s->request_timeout, std::chrono::milliseconds(5000));
  for (const auto* secret : {&s->account_request_public_key, &s->account_reply_private_key, &s->api_reply_private_key,
                             &s->token_cache_private_key, &s->request_signing_constant, &s->computer_identity_constant})
    EXPECT_EQ(*secret, "");
  // One message covers the file, not one for each of the six emptied values, and it must not quote
  // a secret.
  EXPECT_EQ(log.count("不予使用", services::kLogTarget), 1u);
  EXPECT_FALSE(log.contains("reply-key"));
}

TEST(ServicesSettings, TheFileInForceAndAMissingAddress) {
  vantrel_test::TempDir dir;
  auto named = write(dir.path() / "named.toml", "[services]\naccount = \"https://named.example\"\n");
  {
    // The variable holds only inside this block. The check after it therefore sees the default, a
    // relative path resolved against the working directory.
    vantrel_test::ScopedEnv env(services::kFileVariable, named.string());
    EXPECT_EQ(services::settings_path(), named);
    // Because the settings are loaded on first use, this must run before anything else in the
    // process asks for the current ones, and while the variable still names the file.
    EXPECT_EQ(services::current().account, "https://named.example");  // read on first use
  }
  EXPECT_EQ(services::settings_path(), fs::path("services.toml"));

  services::Settings s;
  s.api = "https://api.example";
  // Replaces the settings in force. Only api has an address, so the URL below is that base with
  // the path appended, while account is reported as missing with its file, table and key.
  services::use_settings(s);
  EXPECT_EQ(services::service_url(services::Service::api, "/api/check/service"), "https://api.example/api/check/service");
  auto missing = services::base_address(services::Service::account);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "未设置服务地址: services.toml [services] account");
}

}  // namespace
