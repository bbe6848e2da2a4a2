/*
 * Connects the page's calls to the configuration: the on_ handlers unpack arguments and reply,
 * while the plain functions above them do the work and exchange JSON text. Problems while writing
 * go to the log, not to the caller.
 */
#include "config/command.hpp"

#include "app/command_args.hpp"

#include "config/config.hpp"
#include "config/data_dir.hpp"
#include "config/service.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::config::command {

std::string load_sys_config() {
  auto code = service::load_brand_code();
  if (!code) return "";
  return sys_config_to_json(SysConfig{BrandConfig{*code}});
}

std::string read_sys_config() { return load_sys_config(); }

std::string read_config() { return config_to_json(load_config()); }

// The text is parsed before the path is looked up, so text that does not parse never reaches the
// file.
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

// The defaults are returned whether or not they could be written.
Config init_config() {
  Config defaults;
  write_config(config_to_json(defaults));
  return defaults;
}

boost::asio::awaitable<void> on_read_sys_config(shell::Invoke call) {
  app::resolve_text(call.reply, read_sys_config());
  co_return;
}

boost::asio::awaitable<void> on_read_config(shell::Invoke call) {
  app::resolve_text(call.reply, read_config());
  co_return;
}

boost::asio::awaitable<void> on_write_config(shell::Invoke call) {
  auto args = app::read_args<std::string>(call, "strConfig");
  if (!args) {
    // Only unreadable arguments reject the call; after write_config the reply is null.
    call.reply.reject_text(args.error().message);
    co_return;
  }
  write_config(std::get<0>(*args));
  app::resolve_null(call.reply);
}

}  // namespace vantrel_iphone_lib::config::command
