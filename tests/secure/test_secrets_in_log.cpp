// With every log line kept (filter "trace"), a run through the service requests, their failures
// included, leaves no key and no constant in the log or in an error text.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "api/api_serv.hpp"
#include "secure/api.hpp"
#include "services/service_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "utils/secure_util.hpp"

using namespace vantrel_iphone_lib;
using namespace service_test;

namespace {

// Pieces of a secret that would show if any part of it were written: each line of a PEM body.
std::vector<std::string> telltales(const std::string& secret) {
  std::vector<std::string> out;
  std::istringstream lines(secret);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && !line.starts_with("-----")) out.push_back(line.substr(0, 24));
  return out;
}

class SecretsInLog : public ServiceTest {};

TEST_F(SecretsInLog, ATraceLogHoldsNoKeyOrConstant) {
  vantrel_test::LogCapture log("trace");
  std::vector<std::string> errors;
  auto keep = [&](const auto& result) {
    if (!result) errors.push_back(result.error().message);
  };

  // Settings that others may read: their secrets are refused with an error line.
  vantrel_test::TempDir dir;
  auto file = dir.path() / "services.toml";
  ASSERT_TRUE(sim->write_settings(file.string()));
  ::chmod(file.c_str(), 0644);
  keep(services::read_settings(file));

  // Signed requests, answered and refused.
  keep(run(api::api_serv::api_http_get(url(Service::api, "/api/check/service"))));
  service_sim::Fault refused;
  refused.status = 500;
  refused.times = 2;
  sim->set_fault(Service::management, "*", refused);
  keep(run(api::api_serv::api_http_post_form(url(Service::management, "/api/open/client/syncClientStat"), {})));
  keep(run(api::api_serv::api_http_get(url(Service::management, "/api/open/brandConf/adv?BrandCode=X"))));
  auto version = run(api::api_serv::api_http_post_form(url(Service::api, "/api/check/version"), {}));
  ASSERT_TRUE(version);
  keep(api::api_serv::decrypt_response(nlohmann::json::parse(*version)["result"].dump()));
  keep(api::api_serv::decrypt_response("\"AAAA\""));

  // Encrypted requests, read and unreadable.
  keep(run(secure::api::encrypted_account_request(Service::account, "/clientLogin", R"({"user_name":"x"})")));
  service_sim::Fault other_key;
  other_key.other_key = true;
  other_key.times = 1;
  sim->set_fault(Service::account, "/checkClientToken", other_key);
  keep(run(secure::api::encrypted_account_request(Service::account, "/checkClientToken", "{}")));
  auto broken = settings;
  broken.account_reply_private_key = broken.account_request_public_key;  // the wrong form of key
  broken.account_request_public_key = broken.api_reply_private_key;
  use(broken);
  keep(utils::secure_util::encrypt_with_public_key("{}"));
  keep(utils::secure_util::decrypt_with_private_key(std::string(256, 'x')));
  keep(run(secure::api::encrypted_account_request(Service::account, "/clientLogin", "{}")));

  ASSERT_FALSE(log.lines().empty());
  EXPECT_GE(errors.size(), 6u);
  const auto& m = sim->material();
  std::vector<std::string> secrets = {m.signing_constant, m.identity_constant};
  for (const auto* pem : {&m.account_request.public_pkcs1, &m.account_request.private_pkcs1,
                          &m.account_reply.private_pkcs1, &m.api_reply.private_pkcs8})
    for (auto& piece : telltales(*pem)) secrets.push_back(piece);
  for (const auto& line : log.lines())
    for (const auto& secret : secrets) EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
  for (const auto& text : errors)
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

}  // namespace
