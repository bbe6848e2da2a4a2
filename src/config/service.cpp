#include "config/service.hpp"

#include "config/brand.hpp"
#include "config/config.hpp"

namespace vantrel_iphone_lib::config::service {

Result<std::string> load_brand_code() {
  auto text = read_utf8_file(kSysConfigFile);
  if (!text) return failf("系统配置错误: {}", text.error());
  auto sys = parse_sys_config(*text);
  if (!sys) return failf("系统配置错误: {}", sys.error());
  if (brand_name(sys->brand.brand_code).empty())
    return failf("品牌编码不存在:{}", sys->brand.brand_code);
  return sys->brand.brand_code;
}

}  // namespace vantrel_iphone_lib::config::service
