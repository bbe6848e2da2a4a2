#include "config/data_dir.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "config/service.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"

namespace vantrel_iphone_lib::config {

namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string data_dir_name(std::string_view executable_file_name, std::string_view brand_code) {
  std::string stem(executable_file_name);
  if (ascii_lower(stem).ends_with(".exe")) stem.resize(stem.size() - 4);
  return stem + "_" + ascii_lower(brand_code);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

Result<std::string> app_data_dir() {
  auto roaming = platform::app_data_dir();
  if (!roaming) return fail("");
  auto code = service::load_brand_code();
  if (!code) return std::unexpected(code.error());
  auto executable = platform::executable_path();
  if (!executable) return std::unexpected(executable.error());
  auto dir = *roaming / data_dir_name(executable->filename().string(), *code);
  if (!path_exists(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return failf("创建程序数据目录错误: {}", platform::os_error_text(ec.value()));
  }
  return dir.string();
}

Result<fs::path> config_file_path() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return fs::path(*dir) / "config.toml";
}

}  // namespace vantrel_iphone_lib::config
