#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "config/command.hpp"
#include "config/data_dir.hpp"
#include "model/json_read.hpp"
#include "platform/process.hpp"
#include "utils/log.hpp"
#include "utils/str_util.hpp"

namespace vantrel_iphone_lib::config {

namespace fs = std::filesystem;
namespace jr = model::json_read;

namespace {

// --- reading TOML --------------------------------------------------------------------------

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + jr::dump(nlohmann::json(node.as_string()->get()));
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "datetime";
  }
}

Error toml_type_error(const toml::node& node, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe(node), expected)};
}

Result<bool> toml_bool(const toml::table& table, std::string_view key) {
  const auto* node = table.get(key);
  if (!node) return std::unexpected(jr::missing_field(key));
  if (!node->is_boolean()) return std::unexpected(toml_type_error(*node, "a boolean"));
  return node->as_boolean()->get();
}

// A section of Config: absent gives nullptr (the caller keeps the default).
Result<const toml::table*> toml_section(const toml::table& root, std::string_view key,
                                        std::string_view record) {
  const auto* node = root.get(key);
  if (!node) return nullptr;
  if (!node->is_table()) return std::unexpected(toml_type_error(*node, record));
  return node->as_table();
}

Result<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return failf("{} at line {} column {}", e.description(), e.source().begin.line,
                 e.source().begin.column);
  }
}

// --- reading JSON --------------------------------------------------------------------------

Result<bool> json_bool(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(jr::missing_field(key));
  return jr::read_bool(*it);
}

Result<const nlohmann::json*> json_section(const nlohmann::json& root, std::string_view key,
                                           std::string_view record) {
  auto it = root.find(key);
  if (it == root.end()) return nullptr;
  if (!it->is_object()) return std::unexpected(jr::invalid_type(*it, record));
  return &*it;
}

// The settings record from either form: `section` finds a section (nullptr when absent),
// `boolean` reads a key of a section.
template <class Node, class Section, class Boolean>
Result<Config> read_config_record(const Node& root, Section section, Boolean boolean) {
  Config config;
  auto input = section(root, "input", "struct InputConfig");
  if (!input) return std::unexpected(input.error());
  if (*input) {
    auto value = boolean(**input, "switch");
    if (!value) return std::unexpected(value.error());
    config.input.switch_ = *value;
  }
  auto mode = section(root, "mode", "struct ModeConfig");
  if (!mode) return std::unexpected(mode.error());
  if (*mode) {
    auto value = boolean(**mode, "hid");
    if (!value) return std::unexpected(value.error());
    config.mode.hid = *value;
  }
  return config;
}

// --- files ---------------------------------------------------------------------------------

// Every write of config.toml in this process goes through this lock.
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

Result<Config> read_config_file(const fs::path& path) {
  if (!path_exists(path)) return fail("missing");
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(text.error());
  return parse_config(*text);
}

// Writes the whole text to a temporary file beside `path`, flushes it to disk and renames it
// over `path`: a reader sees the old file or the new one, never a part.
Result<> write_atomically(const fs::path& path, const std::string& text) {
  auto dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(platform::os_error_text(errno));
  auto give_up = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(platform::os_error_text(err));
  };
  std::size_t written = 0;
  while (written < text.size()) {
    auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // mkstemp makes the file private; the settings keep the mode they had (0644 when new).
  struct stat old {};
  mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(platform::os_error_text(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(platform::os_error_text(err));
  }
  return {};
}

}  // namespace

Result<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(platform::os_error_text(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(platform::os_error_text(errno));
  std::string out = std::move(text).str();
  if (!utils::str_util::is_valid_utf8(out)) return fail("stream did not contain valid UTF-8");
  return out;
}

Result<SysConfig> parse_sys_config(std::string_view toml_text) {
  auto root = parse_toml(toml_text);
  if (!root) return std::unexpected(root.error());
  const auto* brand = root->get("brand");
  if (!brand) return std::unexpected(jr::missing_field("brand"));
  if (!brand->is_table()) return std::unexpected(toml_type_error(*brand, "struct BrandConfig"));
  const auto* code = brand->as_table()->get("brand_code");
  if (!code) return std::unexpected(jr::missing_field("brand_code"));
  if (!code->is_string()) return std::unexpected(toml_type_error(*code, "a string"));
  return SysConfig{BrandConfig{code->as_string()->get()}};
}

Result<Config> parse_config(std::string_view toml_text) {
  auto root = parse_toml(toml_text);
  if (!root) return std::unexpected(root.error());
  return read_config_record(*root, toml_section, toml_bool);
}

Result<Config> config_from_json(std::string_view json_text) {
  auto root = jr::parse(json_text, /*reject_duplicate_keys=*/true);
  if (!root) return std::unexpected(root.error());
  if (!root->is_object()) return std::unexpected(jr::invalid_type(*root, "struct Config"));
  return read_config_record(*root, json_section, json_bool);
}

std::string config_to_json(const Config& config) {
  return fmt::format(R"({{"input":{{"switch":{}}},"mode":{{"hid":{}}}}})", config.input.switch_,
                     config.mode.hid);
}

std::string sys_config_to_json(const SysConfig& config) {
  nlohmann::ordered_json brand;
  brand["brand_code"] = config.brand.brand_code;
  nlohmann::ordered_json root;
  root["brand"] = std::move(brand);
  return jr::dump(root);
}

std::string config_to_toml(const Config& config) {
  return fmt::format("[input]\nswitch = {}\n\n[mode]\nhid = {}\n", config.input.switch_,
                     config.mode.hid);
}

Result<> write_config_file(const fs::path& path, const Config& config) {
  std::string text = config_to_toml(config);  // built whole before the file is touched
  std::lock_guard lock(write_mutex());
  return write_atomically(path, text);
}

Config load_config() {
  auto path = config_file_path();
  // Without a data directory nothing is read or written anywhere else.
  if (!path) return Config{};
  if (auto config = read_config_file(*path)) return *config;
  // Replace a missing or damaged file by the defaults, checking again under the write lock so
  // that settings written meanwhile are kept.
  std::lock_guard lock(write_mutex());
  if (auto config = read_config_file(*path)) return *config;
  Config defaults;
  if (auto written = write_atomically(*path, config_to_toml(defaults)); !written)
    VLOG_ERROR(command::kLogTarget, "写入参数错误:{}", written.error());
  return defaults;
}

}  // namespace vantrel_iphone_lib::config
