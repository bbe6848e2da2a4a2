#include "config/services.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <curl/curl.h>
#include <toml++/toml.h>

#include "utils/log.hpp"

namespace vantrel_iphone_lib::config::services {

namespace fs = std::filesystem;

namespace {

struct Current {
  std::mutex mutex;
  std::optional<Settings> settings;
};

Current& current_cell() {
  static Current cell;
  return cell;
}

// A base address is a scheme and a host (and port): "https://host" with nothing after it.
Result<void> check_base_address(const std::string& address) {
  if (auto ok = net::check_address(address); !ok) return ok;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
    return failf("{} is not an address", address);
  char* path = nullptr;
  std::string path_text;
  if (curl_url_get(url.get(), CURLUPART_PATH, &path, 0) == CURLUE_OK && path) {
    path_text = path;
    curl_free(path);
  }
  auto scheme_end = address.find("://");
  auto after_host = address.find_first_of("/?#", scheme_end == std::string::npos ? 0 : scheme_end + 3);
  if ((path_text != "/" && !path_text.empty()) || after_host != std::string::npos)
    return failf("{} is not a base address (scheme and host, no path and no trailing \"/\")", address);
  return {};
}

Result<std::string> read_string(const toml::table& table, std::string_view section, std::string_view key) {
  const auto* node = table.get(key);
  if (!node) return std::string();
  if (!node->is_string()) return failf("[{}] {} must be a text", section, key);
  return node->as_string()->get();
}

Result<std::int64_t> read_positive(const toml::table& table, std::string_view key, std::int64_t fallback) {
  const auto* node = table.get(key);
  if (!node) return fallback;
  if (!node->is_integer() || node->as_integer()->get() <= 0) return failf("[limits] {} must be a positive integer", key);
  return node->as_integer()->get();
}

const toml::table* section(const toml::table& root, std::string_view name) {
  const auto* node = root.get(name);
  return node ? node->as_table() : nullptr;
}

}  // namespace

std::string_view setting_name(Service service) {
  switch (service) {
    case Service::account: return "account";
    case Service::cloud: return "cloud";
    case Service::api: return "api";
    case Service::management: return "management";
    case Service::public_service: return "public";
  }
  return "";
}

const std::string& Settings::address(Service service) const {
  switch (service) {
    case Service::account: return account;
    case Service::cloud: return cloud;
    case Service::api: return api;
    case Service::management: return management;
    case Service::public_service: return public_service;
  }
  return account;
}

net::HttpsOptions Settings::https_options() const {
  net::HttpsOptions o;
  o.connect_timeout = connect_timeout;
  o.timeout = request_timeout;
  o.reply_limit = reply_limit;
  o.ca_file = ca_file;
  return o;
}

fs::path settings_path() {
  if (const char* named = std::getenv(kFileVariable); named && *named) return named;
  return kFileName;
}

Result<Settings> read_settings(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failf("{} cannot be read", path.string());
  std::stringstream text;
  text << in.rdbuf();
  toml::table root;
  try {
    root = toml::parse(text.str(), path.string());
  } catch (const toml::parse_error& e) {
    return failf("{}: {} at line {} column {}", path.string(), e.description(), e.source().begin.line,
                 e.source().begin.column);
  }
  for (std::string_view name : {"services", "tls", "keys", "constants", "limits"})
    if (const auto* node = root.get(name); node && !node->is_table())
      return failf("{}: [{}] must be a table", path.string(), name);
  static const toml::table kEmpty;
  const toml::table& services = section(root, "services") ? *section(root, "services") : kEmpty;
  const toml::table& tls = section(root, "tls") ? *section(root, "tls") : kEmpty;
  const toml::table& keys = section(root, "keys") ? *section(root, "keys") : kEmpty;
  const toml::table& constants = section(root, "constants") ? *section(root, "constants") : kEmpty;
  const toml::table& limits = section(root, "limits") ? *section(root, "limits") : kEmpty;

  Settings s;
  auto text_into = [&](std::string& out, const toml::table& table, std::string_view name,
                       std::string_view key) -> Result<void> {
    auto value = read_string(table, name, key);
    if (!value) return failf("{}: {}", path.string(), value.error().message);
    out = std::move(*value);
    return {};
  };
  for (auto service : {Service::account, Service::cloud, Service::api, Service::management, Service::public_service}) {
    std::string address;
    if (auto ok = text_into(address, services, "services", setting_name(service)); !ok) return std::unexpected(ok.error());
    if (!address.empty())
      if (auto ok = check_base_address(address); !ok)
        return failf("{}: [services] {}: {}", path.string(), setting_name(service), ok.error().message);
    switch (service) {
      case Service::account: s.account = address; break;
      case Service::cloud: s.cloud = address; break;
      case Service::api: s.api = address; break;
      case Service::management: s.management = address; break;
      case Service::public_service: s.public_service = address; break;
    }
  }
  for (auto [out, table, name, key] : {
           std::tuple{&s.lan_test_host, &services, "services", "lan_test_host"},
           std::tuple{&s.ca_file, &tls, "tls", "ca_file"},
           std::tuple{&s.account_request_public_key, &keys, "keys", "account_request_public_key"},
           std::tuple{&s.account_reply_private_key, &keys, "keys", "account_reply_private_key"},
           std::tuple{&s.api_reply_private_key, &keys, "keys", "api_reply_private_key"},
           std::tuple{&s.token_cache_private_key, &keys, "keys", "token_cache_private_key"},
           std::tuple{&s.request_signing_constant, &constants, "constants", "request_signing"},
           std::tuple{&s.computer_identity_constant, &constants, "constants", "computer_identity"},
       })
    if (auto ok = text_into(*out, *table, name, key); !ok) return std::unexpected(ok.error());

  auto ms = [&](std::chrono::milliseconds& out, std::string_view key) -> Result<void> {
    auto value = read_positive(limits, key, out.count());
    if (!value) return failf("{}: {}", path.string(), value.error().message);
    out = std::chrono::milliseconds(*value);
    return {};
  };
  if (auto ok = ms(s.connect_timeout, "connect_timeout_ms"); !ok) return std::unexpected(ok.error());
  if (auto ok = ms(s.request_timeout, "request_timeout_ms"); !ok) return std::unexpected(ok.error());
  if (auto ok = ms(s.stream_idle_timeout, "stream_idle_timeout_ms"); !ok) return std::unexpected(ok.error());
  auto limit = read_positive(limits, "reply_limit_bytes", static_cast<std::int64_t>(s.reply_limit));
  if (!limit) return failf("{}: {}", path.string(), limit.error().message);
  s.reply_limit = static_cast<std::size_t>(*limit);

  // Secrets that others could have read are no secrets: they are not used.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 077)) {
    bool had_secrets = !s.account_request_public_key.empty() || !s.account_reply_private_key.empty() ||
                       !s.api_reply_private_key.empty() || !s.token_cache_private_key.empty() ||
                       !s.request_signing_constant.empty() || !s.computer_identity_constant.empty();
    if (had_secrets) {
      VLOG_ERROR(kLogTarget, "{} 可被其他用户读取（权限 {:o}），其中的密钥和常量不予使用；请改为 0600", path.string(),
                 info.st_mode & 0777);
      for (auto* secret : {&s.account_request_public_key, &s.account_reply_private_key, &s.api_reply_private_key,
                           &s.token_cache_private_key, &s.request_signing_constant, &s.computer_identity_constant})
        secret->clear();
    }
  }
  return s;
}

Settings current() {
  auto& cell = current_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.settings) {
    auto path = settings_path();
    auto read = read_settings(path);
    if (!read) {
      VLOG_ERROR(kLogTarget, "服务设置读取失败，服务地址、密钥和常量均未设置: {}", read.error().message);
      cell.settings.emplace();
    } else {
      cell.settings = std::move(*read);
    }
  }
  return *cell.settings;
}

void use_settings(Settings settings) {
  auto& cell = current_cell();
  std::lock_guard lock(cell.mutex);
  cell.settings = std::move(settings);
}

Result<std::string> base_address(Service service) {
  auto address = current().address(service);
  if (address.empty()) return failf("未设置服务地址: {} [services] {}", kFileName, setting_name(service));
  return address;
}

Result<std::string> service_url(Service service, std::string_view path) {
  auto base = base_address(service);
  if (!base) return base;
  return *base + std::string(path);
}

}  // namespace vantrel_iphone_lib::config::services
