#pragma once
// Reading and writing the configuration records: sys_config.toml (read only), config.toml (the
// user's settings) and the settings' JSON form that the page reads and writes.
//
// Reading rules, alike for TOML and JSON: keys match exactly; unknown keys are ignored; a key
// given twice, a value of the wrong type, a missing `brand`/`brand_code` or a missing key inside
// a present section is an error; a missing section of Config takes its default. Errors name the
// record expected ("struct InputConfig").

#include <filesystem>
#include <string>
#include <string_view>

#include "config/records.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::config {

// A whole text file; errors are the system's text or "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

Result<SysConfig> parse_sys_config(std::string_view toml_text);
Result<Config> parse_config(std::string_view toml_text);
// The JSON form of Config; blanks around the value are allowed, nothing else after it.
Result<Config> config_from_json(std::string_view json_text);

// {"input":{"switch":true},"mode":{"hid":false}}
std::string config_to_json(const Config& config);
// {"brand":{"brand_code":"..."}}
std::string sys_config_to_json(const SysConfig& config);
// The two tables, input then mode, one line per key.
std::string config_to_toml(const Config& config);

// Writes the settings to `path` so that the file always holds either the old or the new
// settings whole: the text goes to a temporary file beside it, which then replaces the file.
// Writes of the process are serialised.
Result<> write_config_file(const std::filesystem::path& path, const Config& config);

// The current settings from config.toml in the data directory. A missing, unreadable or damaged
// file is replaced by the defaults, which are returned; without a data directory the defaults
// are returned and nothing is written.
Config load_config();

}  // namespace vantrel_iphone_lib::config
