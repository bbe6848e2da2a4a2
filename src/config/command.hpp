#pragma once
// The page's configuration commands. Failures are logged under
// "vantrel_iphone_lib::config::command"; the page is not told whether a write reached the file.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/records.hpp"
#include "shell/invoke.hpp"

namespace vantrel_iphone_lib::config::command {

inline constexpr const char* kLogTarget = "vantrel_iphone_lib::config::command";

// The compact JSON of the system record ({"brand":{"brand_code":"..."}}), or "" when the brand
// code cannot be had; the error is dropped. The web services use it too.
std::string load_sys_config();
// read_sys_config: the text of load_sys_config.
std::string read_sys_config();
// read_config: the current settings' JSON (defaults written first when the file is missing or
// damaged).
std::string read_config();
// write_config: `str_config` is the settings' JSON. A text that does not read, or a failed write,
// is logged as "写入参数错误:" and the error; nothing is written then.
void write_config(std::string_view str_config);
// Writes the default settings over config.toml and returns them.
Config init_config();

// The handlers the command table names: read_sys_config and read_config answer a text (they take
// no arguments), write_config takes `strConfig` and answers null.
boost::asio::awaitable<void> on_read_sys_config(shell::Invoke call);
boost::asio::awaitable<void> on_read_config(shell::Invoke call);
boost::asio::awaitable<void> on_write_config(shell::Invoke call);

}  // namespace vantrel_iphone_lib::config::command
