#pragma once
// The page's account commands: the computer's identity and name, sign-in, sign-out and the token
// check, registration, password reset and verification codes, the page-chosen account request,
// the system configuration and the support-ticket pictures.
//
// All answer with a value (a text or a bool) whatever happens, except tp_common_request,
// upload_ticket_image and delete_ticket_image, which reject the call with the failure's text.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shell/invoke.hpp"

namespace vantrel_iphone_lib::secure::command {

inline constexpr std::string_view kLogTarget = "vantrel_iphone_lib::secure::command";

boost::asio::awaitable<void> on_get_computer_id(shell::Invoke call);
boost::asio::awaitable<void> on_get_computer_name(shell::Invoke call);
boost::asio::awaitable<void> on_client_login(shell::Invoke call);
boost::asio::awaitable<void> on_client_logout(shell::Invoke call);
boost::asio::awaitable<void> on_check_client_token(shell::Invoke call);
boost::asio::awaitable<void> on_client_register(shell::Invoke call);
boost::asio::awaitable<void> on_client_pwd_reset(shell::Invoke call);
boost::asio::awaitable<void> on_send_verify_code(shell::Invoke call);
boost::asio::awaitable<void> on_send_sms_verify_code(shell::Invoke call);
boost::asio::awaitable<void> on_verify_sms_code(shell::Invoke call);
boost::asio::awaitable<void> on_get_system_config(shell::Invoke call);
boost::asio::awaitable<void> on_tp_common_request(shell::Invoke call);
boost::asio::awaitable<void> on_upload_ticket_image(shell::Invoke call);
boost::asio::awaitable<void> on_delete_ticket_image(shell::Invoke call);

// The sign-in form's remembered password, kept per brand and account in the user's protected
// store (platform/secret_store.hpp), never in the page:
//   remember_password {account, password} -> true when it was kept
//   read_password {account}               -> the kept password, or the empty text
//   forget_password {account}             -> true when none is kept any more
// Without a protected store, remember keeps nothing (false) and read answers the empty text.
boost::asio::awaitable<void> on_remember_password(shell::Invoke call);
boost::asio::awaitable<void> on_read_password(shell::Invoke call);
boost::asio::awaitable<void> on_forget_password(shell::Invoke call);

}  // namespace vantrel_iphone_lib::secure::command
