#pragma once
// Shared by the account and information command tests: service-sim with the program's settings
// pointing at it, a working folder with sys_config.toml, the user's data and configuration folders
// of their own (token cache, registry), a fixed processor and board, and the page's calls made
// through the dispatcher.

#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "../commands/command_fixture.hpp"
#include "secure/service.hpp"
#include "service_sim/scenario.hpp"
#include "services/service_fixture.hpp"
#include "support/support.hpp"
#include "utils/crypto.hpp"
#include "utils/secure_util.hpp"

namespace account_test {

using command_test::call;
using json = nlohmann::json;
using service_test::Service;
namespace fs = std::filesystem;

inline constexpr const char* kBrand = "QBRTN4K2PX";
inline constexpr const char* kProcessor = "BFEBFBFF000906EA";
inline constexpr const char* kBoard = "BOARD 7 ";  // enters the digest with its blank

class AccountTest : public service_test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    old_cwd_ = fs::current_path();
    fs::current_path(work_.path());
    std::ofstream("sys_config.toml") << "[brand]\nbrand_code = \"" << kBrand << "\"\n";
    data_env_.emplace("XDG_DATA_HOME", (work_.path() / "data").string());
    config_env_.emplace("XDG_CONFIG_HOME", (work_.path() / "config").string());
    hardware(std::optional<std::string>(kProcessor), std::optional<std::string>(kBoard));
  }
  void TearDown() override {
    vantrel_iphone_lib::utils::secure_util::set_hardware_sources({});
    fs::current_path(old_cwd_);
    ServiceTest::TearDown();
  }

  // Puts a processor and board report in place: a text, none (no report), or an error.
  using Report = vantrel_iphone_lib::Result<std::optional<std::string>>;
  void hardware(Report processor, Report board) {
    vantrel_iphone_lib::utils::secure_util::set_hardware_sources(
        {[processor] { return processor; }, [board] { return board; }});
  }

  // The identity the digest rule gives for these inputs.
  std::string identity(const std::string& processor, const std::string& board, const std::string& stored) const {
    return vantrel_iphone_lib::utils::crypto::md5_hex(processor + board + stored + settings.computer_identity_constant);
  }

  // Makes the registry impossible to write: a file where its folder goes.
  void block_registry() {
    fs::create_directories(work_.path() / "config");
    fs::remove_all(work_.path() / "config" / "vantrel_iphone");
    std::ofstream(work_.path() / "config" / "vantrel_iphone") << "not a folder";
  }

  fs::path cache_file() const { return *vantrel_iphone_lib::secure::service::token_cache_path(); }

  // The text a call resolved with.
  static std::string text_of(const command_test::Answer& a) {
    EXPECT_TRUE(a.ok()) << a.value();
    auto v = json::parse(a.value());
    return v.is_string() ? v.get<std::string>() : a.value();
  }

  vantrel_test::TempDir work_;
  fs::path old_cwd_;
  std::optional<vantrel_test::ScopedEnv> data_env_, config_env_;
};

}  // namespace account_test
