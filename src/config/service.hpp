#pragma once
// The brand code of this installation, read from sys_config.toml in the working directory and
// checked against the brand table.
//
//   auto code = config::service::load_brand_code();   // "系统配置错误: ..." / "品牌编码不存在:..."

#include <string>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::config::service {

inline constexpr const char* kSysConfigFile = "sys_config.toml";

// The code exactly as written in the file (no trimming, no case change).
Result<std::string> load_brand_code();

}  // namespace vantrel_iphone_lib::config::service
