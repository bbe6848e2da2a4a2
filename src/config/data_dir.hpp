#pragma once
// The program's data directory: the user's application-data folder (XDG data home here) joined
// with "<executable name without .exe>_<brand code in lower case>". It holds config.toml, the
// screenshots and the login cache.
//
//   auto dir = config::app_data_dir();   // created when missing; error when it cannot be had

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::config {

// Reads and checks sys_config.toml each time (a brand-code error is passed on unchanged), and
// creates the folder when it is missing ("创建程序数据目录错误: " and the system's text).
// Without an application-data folder the error's text is empty.
Result<std::string> app_data_dir();

// The folder's name: App.EXE with "QBRTN4K2PX" gives "App_qbrtn4k2px".
std::string data_dir_name(std::string_view executable_file_name, std::string_view brand_code);

// The settings file in the data directory.
Result<std::filesystem::path> config_file_path();

// True when the file system can read the path's metadata (file or folder), false on any error.
bool path_exists(const std::filesystem::path& path);

}  // namespace vantrel_iphone_lib::config
