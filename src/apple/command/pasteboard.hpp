#pragma once
// Text between the PC and a phone, through the phone's agent. Each command finds the phone in the
// device store; an unknown phone gets the answer at once, without a request.
//
//   push_pasteboard serial, text    → null
//   pull_pasteboard serial          → the agent's reply text, "" on failure
//   copy, paste     serial          → null
//   paste_text      serial, message → null (one typing per phone at a time; a second is refused)
//   input_enter     serial          → 1

#include <boost/asio/awaitable.hpp>

#include "shell/invoke.hpp"

namespace vantrel_iphone_lib::apple::command {

boost::asio::awaitable<void> on_push_pasteboard(shell::Invoke call);
boost::asio::awaitable<void> on_pull_pasteboard(shell::Invoke call);
boost::asio::awaitable<void> on_copy(shell::Invoke call);
boost::asio::awaitable<void> on_paste(shell::Invoke call);
boost::asio::awaitable<void> on_paste_text(shell::Invoke call);
boost::asio::awaitable<void> on_input_enter(shell::Invoke call);

}  // namespace vantrel_iphone_lib::apple::command
