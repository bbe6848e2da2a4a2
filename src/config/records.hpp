#pragma once
// The configuration records: the system record of sys_config.toml and the user settings of
// config.toml. Field names are the keys of both the TOML and the JSON form.

#include <string>

namespace vantrel_iphone_lib::config {

struct BrandConfig {
  std::string brand_code;
  bool operator==(const BrandConfig&) const = default;
};

struct SysConfig {
  BrandConfig brand;
  bool operator==(const SysConfig&) const = default;
};

struct InputConfig {
  bool switch_ = true;  // key "switch": the page's keyboard-input choice
  bool operator==(const InputConfig&) const = default;
};

struct ModeConfig {
  bool hid = false;
  bool operator==(const ModeConfig&) const = default;
};

// The defaults (a missing section takes its own): switch true, hid false.
struct Config {
  InputConfig input;
  ModeConfig mode;
  bool operator==(const Config&) const = default;
};

}  // namespace vantrel_iphone_lib::config
