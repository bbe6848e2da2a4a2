#include "config/command.hpp"

#include "config/config.hpp"
#include "config/data_dir.hpp"
#include "config/service.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::config::command {

std::string read_sys_config() { return service::load_sys_config(); }

std::string read_config() { return config_to_json(load_config()); }

void write_config(std::string_view str_config) {
  auto config = config_from_json(str_config);
  if (!config) {
    VLOG_ERROR(kLogTarget, "写入参数错误:{}", config.error());
    return;
  }
  auto path = config_file_path();
  if (!path) {
    VLOG_ERROR(kLogTarget, "写入参数错误:{}", path.error());
    return;
  }
  if (auto written = write_config_file(*path, *config); !written)
    VLOG_ERROR(kLogTarget, "写入参数错误:{}", written.error());
}

Config init_config() {
  Config defaults;
  write_config(config_to_json(defaults));
  return defaults;
}

}  // namespace vantrel_iphone_lib::config::command
