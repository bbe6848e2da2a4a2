#pragma once
// The command dispatcher: matches a page call's name against the command table and starts the
// command's handler as a task of its own on the shell's task runtime.
//
//   shell_core->set_command_handler(app::invoke_handler);
//
// Writing a command: a handler takes the whole call, reads its arguments (app/command_args.hpp)
// and answers the call exactly once; then its line in the table (command_table.cpp) names it:
//
//   asio::awaitable<void> on_get_size(shell::Invoke call);     // in the command's own module
//   {"get_size", &apple::command::on_get_size},                 // its place in the table

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shell/invoke.hpp"

namespace vantrel_iphone_lib::app {

using CommandHandler = boost::asio::awaitable<void> (*)(shell::Invoke call);

struct Command {
  std::string_view name;
  CommandHandler handler;
};

// The 68 commands in the order their names are compared.
std::span<const Command> command_table();

// True when the name is in the table: the handler's task has been started and the call moved
// into it. False for an unknown name: the call is left as it was for the shell to reject.
bool invoke_handler(shell::Invoke& call);

}  // namespace vantrel_iphone_lib::app
