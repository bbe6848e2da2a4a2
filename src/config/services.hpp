#pragma once
// Where the maker's services are and what the program needs to talk to them: services.toml in the
// working folder beside sys_config.toml, or the file that VANTREL_SERVICES_FILE names.
//
//   [services]                       # base addresses: scheme and host, no path, no trailing "/"
//   account = "https://account.example"
//   cloud = "https://cloud.example"
//   api = "https://api.example"
//   management = "https://manage.example"
//   public = "https://public.example"
//   lan_test_host = "10.0.0.5"       # the account service's test installation ("local")
//   [tls]
//   ca_file = "/path/ca.pem"         # certificate authorities to trust; else the system's store
//   [keys]                           # PEM texts
//   account_request_public_key = """-----BEGIN RSA PUBLIC KEY-----..."""
//   account_reply_private_key = """-----BEGIN RSA PRIVATE KEY-----..."""
//   api_reply_private_key = """-----BEGIN PRIVATE KEY-----..."""
//   token_cache_private_key = """-----BEGIN RSA PRIVATE KEY-----..."""
//   [constants]
//   request_signing = "..."          # 28 characters, base64 form
//   computer_identity = "..."        # 32 characters
//   [limits]                         # defaults shown
//   connect_timeout_ms = 20000
//   request_timeout_ms = 60000
//   stream_idle_timeout_ms = 120000
//   reply_limit_bytes = 16777216
//
// Nothing here is built into the program. Keys and constants are secrets: a file that the group or
// others may read keeps its addresses and limits, but its secrets are not used (one error line).
// The file is read once, on first use; no key or constant is ever written to the log.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "net/https_client.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::config::services {

inline constexpr const char* kFileName = "services.toml";
inline constexpr const char* kFileVariable = "VANTREL_SERVICES_FILE";
inline constexpr std::string_view kLogTarget = "vantrel_iphone_lib::config::services";

enum class Service { account, cloud, api, management, public_service };

// The service's key under [services]: "account", "cloud", "api", "management", "public".
std::string_view setting_name(Service service);

struct Settings {
  std::string account;
  std::string cloud;
  std::string api;
  std::string management;
  std::string public_service;
  std::string lan_test_host;
  std::string ca_file;
  std::string account_request_public_key;
  std::string account_reply_private_key;
  std::string api_reply_private_key;
  std::string token_cache_private_key;
  std::string request_signing_constant;
  std::string computer_identity_constant;
  std::chrono::milliseconds connect_timeout{20000};
  std::chrono::milliseconds request_timeout{60000};
  std::chrono::milliseconds stream_idle_timeout{120000};
  std::size_t reply_limit = 16 * 1024 * 1024;

  const std::string& address(Service service) const;
  // The HTTPS client's options these settings give (CA file, time-outs, reply limit).
  net::HttpsOptions https_options() const;
};

// VANTREL_SERVICES_FILE when set, else services.toml in the working folder.
std::filesystem::path settings_path();

// Reads a settings file. A missing or unreadable file, bad TOML or a value of the wrong type is an
// error; an address that is not a bare base address (scheme and host) is an error naming it.
// Secrets of a file that the group or others may read are left out, with one error line.
Result<Settings> read_settings(const std::filesystem::path& path);

// The settings in force: read from settings_path() on first use. When that fails, the failure
// is logged once and every address, key and constant is missing.
Settings current();
// Puts other settings in force (tests; a caller that read another file).
void use_settings(Settings settings);

// The base address of a service, or an error that names the setting when it is not set.
Result<std::string> base_address(Service service);
// The base address followed directly by `path` ("/clientLogin", "/api/check/service?x=1").
Result<std::string> service_url(Service service, std::string_view path);

}  // namespace vantrel_iphone_lib::config::services
