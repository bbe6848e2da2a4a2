#include "config/service.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "config/brand.hpp"
#include "config/config.hpp"
#include "platform/process.hpp"
#include "utils/str_util.hpp"

namespace vantrel_iphone_lib::config::service {

namespace {

Result<std::string> read_sys_config_text() {
  std::ifstream in(kSysConfigFile, std::ios::binary);
  if (!in) return fail(platform::os_error_text(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(platform::os_error_text(errno));
  std::string out = std::move(text).str();
  if (!utils::str_util::is_valid_utf8(out)) return fail("stream did not contain valid UTF-8");
  return out;
}

}  // namespace

Result<std::string> load_brand_code() {
  auto text = read_sys_config_text();
  if (!text) return failf("系统配置错误: {}", text.error());
  auto sys = parse_sys_config(*text);
  if (!sys) return failf("系统配置错误: {}", sys.error());
  if (brand_name(sys->brand.brand_code).empty())
    return failf("品牌编码不存在:{}", sys->brand.brand_code);
  return sys->brand.brand_code;
}

}  // namespace vantrel_iphone_lib::config::service
