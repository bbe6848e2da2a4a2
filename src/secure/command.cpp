/*
 * Answers the page's account calls. Each handler is a coroutine that takes the call by value,
 * reads its named arguments, awaits a request or uses a local store, and replies once through
 * `call.reply`. Registration, reset and code requests share a path: `family_request` loads the
 * brand, builds the record and sends it, then `answer_family` turns the outcome into text. Most
 * failures still resolve with a value, because the page expects text or a bool. Unreadable
 * arguments reject any call that takes them, and the ticket-picture and page-chosen requests also
 * reject when the request fails.
 */
#include "secure/command.hpp"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/command_args.hpp"
#include "config/service.hpp"
#include "model/json_read.hpp"
#include "platform/secret_store.hpp"
#include "platform/system_info.hpp"
#include "secure/api.hpp"
#include "secure/service.hpp"
#include "utils/log.hpp"
#include "utils/secure_util.hpp"
#include "utils/str_util.hpp"

namespace vantrel_iphone_lib::secure::command {

namespace asio = boost::asio;
namespace jr = model::json_read;
using ojson = nlohmann::ordered_json;

namespace {

// Reads the arguments or rejects the call with the reader's text.
template <class... Ts, class... Keys>
std::optional<std::tuple<Ts...>> args_or_reject(shell::Invoke& call, Keys... keys) {
  // Types and keys pair up by position, so the first type is read from the first key. An empty
  // result means the call has already been rejected, so the caller must return without replying
  // again.
  auto args = app::read_args<Ts...>(call, keys...);
  if (!args) {
    app::reject_error(call.reply, args.error());
    return std::nullopt;
  }
  return std::move(*args);
}

// One command of the registration and code family: the record is built only once the brand code
// is known, and every failure becomes the command's fixed text.
asio::awaitable<Result<std::string>> family_request(std::string path,
                                                    const std::function<ojson(const std::string& brand)>& record) {
  // `record` is a reference to a temporary in the caller's co_await expression, and the lambdas
  // behind it refer to the caller's locals. Both last until the request finishes only because
  // callers await this in the same expression; keeping the awaitable for later would leave them
  // dangling.
  auto brand = config::service::load_brand_code();
  if (!brand) co_return std::unexpected(brand.error());
  co_return co_await api::account_act(std::move(path), jr::dump(record(*brand)));
}

void answer_family(shell::Invoke& call, const Result<std::string>& result, std::string_view success_line,
                   std::string_view failure_text) {
  // Only a request that failed gets the fixed text. A refusal by the service is a result too:
  // `account_act` returns its `msg`, which is passed on unchanged, so the page recognises success
  // by the text "OK".
  if (!result) {
    app::resolve_text(call.reply, failure_text);
    return;
  }
  if (!success_line.empty()) VLOG_DEBUG(kLogTarget, "{}", success_line);
  app::resolve_text(call.reply, *result);
}

// The token of the SMS commands: the cached one from sendType 3 up, none below (the cache is then
// not read).
std::string sms_token(std::uint32_t send_type) {
  // For example, sendType 2 gives an empty token at once, while 3 reads the cache and still gives
  // an empty token if that read fails.
  if (send_type < 3) return {};
  return service::read_token_cache().value_or(std::string());
}

// The brand the kept passwords are filed under; without one they still work, under "".
std::string password_brand() { return config::service::load_brand_code().value_or(std::string()); }

}  // namespace

asio::awaitable<void> on_get_computer_id(shell::Invoke call) {
  app::resolve_text(call.reply, utils::secure_util::get_computer_id());
  // Nothing is awaited here, so this statement is what makes the function a coroutine.
  co_return;
}

asio::awaitable<void> on_get_computer_name(shell::Invoke call) {
  // The elevated program does not inherit COMPUTERNAME from a Windows-like environment: the host
  // name stands in for it.
  const char* value = std::getenv("COMPUTERNAME");
  // getenv gives null when the variable is unset. Bytes that are not valid UTF-8 also fall through
  // to the host name, since the reply has to be text; a variable set to an empty value is returned
  // as it is.
  if (value && utils::str_util::is_valid_utf8(value))
    app::resolve_text(call.reply, value);
  else
    app::resolve_text(call.reply, platform::computer_name());
  co_return;
}

asio::awaitable<void> on_client_login(shell::Invoke call) {
  auto args = args_or_reject<std::string, std::string>(call, "userName", "password");
  if (!args) co_return;
  auto& [user_name, password] = *args;
  // Logged before the call below moves `user_name` away. The mask turns "bob@host" into
  // "b***@host", and the password is never logged here.
  VLOG_INFO(kLogTarget, "client_login: {}", api::mask_personal(user_name));
  auto result = co_await api::client_login(std::move(user_name), std::move(password));
  if (result) {
    VLOG_INFO(kLogTarget, "登录成功");
    app::resolve_text(call.reply, *result);
  } else if (result.error().refused) {
    // A refusal resolves with the service's own message. Any other failure, such as a lost
    // connection, gives the page only the fixed key below.
    VLOG_INFO(kLogTarget, "登录错误: {}", result.error().message);
    app::resolve_text(call.reply, result.error().message);
  } else {
    app::resolve_text(call.reply, "server.loginWarn");
  }
}

asio::awaitable<void> on_client_logout(shell::Invoke call) {
  // The deletion has to come before the wake-up: the receiver reads the token again as it
  // reconnects, and would otherwise pick up the old one. If the deletion fails, the stream is left
  // alone and the page gets false.
  bool deleted = service::delete_token_cache().has_value();
  if (deleted) api::request_events_reconnect();
  app::resolve_bool(call.reply, deleted);
  co_return;
}

asio::awaitable<void> on_check_client_token(shell::Invoke call) {
  // A cache that cannot be read counts as no token, which is answered false without asking the
  // service.
  auto token = service::read_token_cache().value_or(std::string());
  if (token.empty()) {
    app::resolve_bool(call.reply, false);
    co_return;
  }
  auto valid = co_await api::check_client_token(std::move(token));
  // While the service cannot be asked, the cached token counts as valid.
  app::resolve_bool(call.reply, valid.value_or(true));
}

namespace {

// Registration and password reset send one form, in the order the service reads it; a reset
// carries no invitation.
ojson account_form(const std::string& brand, const std::string& user_name, const std::string& verify_code,
                   const std::string& password, const std::string& invitation) {
  // `ordered_json` keeps keys in insertion order, where plain `json` would sort them, so moving an
  // assignment changes the text that is sent.
  ojson r;
  r["brand_code"] = brand;
  r["computer_id"] = utils::secure_util::get_computer_id();
  r["user_name"] = user_name;
  r["verify_code"] = verify_code;
  r["password"] = password;
  r["invitation"] = invitation;
  return r;
}

}  // namespace

asio::awaitable<void> on_client_register(shell::Invoke call) {
  auto args = args_or_reject<std::string, std::string, std::string, std::string>(call, "userName", "verifyCode",
                                                                                  "password", "invitation");
  if (!args) co_return;
  auto& [user_name, verify_code, password, invitation] = *args;
  VLOG_INFO(kLogTarget, "注册新客户: {}, {}", api::mask_personal(user_name), api::mask_personal(invitation));
  auto result = co_await family_request("/clientRegister", [&](const std::string& brand) {
    return account_form(brand, user_name, verify_code, password, invitation);
  });
  answer_family(call, result, "注册成功", "client_register");
}

asio::awaitable<void> on_client_pwd_reset(shell::Invoke call) {
  auto args = args_or_reject<std::string, std::string, std::string>(call, "userName", "verifyCode", "password");
  if (!args) co_return;
  auto& [user_name, verify_code, password] = *args;
  auto result = co_await family_request("/clientPwdReset", [&](const std::string& brand) {
    // The key `invitation` is still sent, with an empty value.
    return account_form(brand, user_name, verify_code, password, "");
  });
  answer_family(call, result, "重置密码成功", "重置密码异常");
}

asio::awaitable<void> on_send_sms_verify_code(shell::Invoke call) {
  auto args = args_or_reject<std::string, std::uint32_t>(call, "phoneNumber", "sendType");
  if (!args) co_return;
  auto& [phone_number, send_type] = *args;
  auto result = co_await family_request("/sendSmsCode", [&](const std::string& brand) {
    ojson r;
    // Runs only after the brand has loaded, so a missing brand fails the command before the cache
    // is read.
    r["token"] = sms_token(send_type);
    r["brand_code"] = brand;
    r["phone_number"] = phone_number;
    r["send_type"] = send_type;
    return r;
  });
  answer_family(call, result, "验证短信发送成功", "验证短信发送失败，请稍后重试");
}

asio::awaitable<void> on_verify_sms_code(shell::Invoke call) {
  auto args = args_or_reject<std::string, std::uint32_t, std::string>(call, "phoneNumber", "sendType", "code");
  if (!args) co_return;
  auto& [phone_number, send_type, code] = *args;
  auto result = co_await family_request("/verificationSmsCode", [&](const std::string& brand) {
    ojson r;
    r["token"] = sms_token(send_type);  // the token before the identity
    r["computer_id"] = utils::secure_util::get_computer_id();
    r["brand_code"] = brand;
    r["phone_number"] = phone_number;
    // These two identity fields are sent empty; the command takes no values for them.
    r["real_name"] = "";
    r["identify_num"] = "";
    r["code"] = code;
    r["send_type"] = send_type;
    return r;
  });
  answer_family(call, result, "短信验证成功", "短信验证失败");
}

asio::awaitable<void> on_send_verify_code(shell::Invoke call) {
  auto args = args_or_reject<std::string, std::uint32_t>(call, "mail", "mailType");
  if (!args) co_return;
  auto& [mail, mail_type] = *args;
  auto result = co_await family_request("/sendVerifyCode", [&](const std::string& brand) {
    ojson r;
    r["brand_code"] = brand;
    r["mail"] = mail;
    r["mail_type"] = mail_type;
    return r;
  });
  // With both texts empty, success adds no log line and a failed request resolves to the empty
  // text.
  answer_family(call, result, "", "");
}

asio::awaitable<void> on_get_system_config(shell::Invoke call) {
  auto args = args_or_reject<std::optional<std::string>>(call, "key");
  if (!args) co_return;
  auto value = co_await api::get_system_config(std::move(std::get<0>(*args)));
  // A null setting arrives as "" and is passed on as such; only an error becomes the network
  // message.
  app::resolve_text(call.reply, value ? *value : std::string("网络异常，请稍后重试"));
}

asio::awaitable<void> on_tp_common_request(shell::Invoke call) {
  auto args = args_or_reject<std::string, nlohmann::json>(call, "api", "params");
  if (!args) co_return;
  auto& [path, params] = *args;
  // The decrypted reply goes back whole, so a refusal code inside it still resolves and is left to
  // the page to interpret. Rejection is for a bad path or a failed exchange.
  auto reply = co_await api::common_request(std::move(path), std::move(params));
  if (!reply) {
    VLOG_ERROR(kLogTarget, "common_request err: {}", reply.error().message);
    app::reject_error(call.reply, reply.error());
    co_return;
  }
  app::resolve_text(call.reply, *reply);
}

asio::awaitable<void> on_upload_ticket_image(shell::Invoke call) {
  auto args = args_or_reject<std::string, app::Bytes>(call, "fileName", "bytes");
  if (!args) co_return;
  auto& [file_name, bytes] = *args;
  auto address = co_await api::upload_ticket_image(std::move(file_name), std::move(bytes));
  if (!address) {
    VLOG_ERROR(kLogTarget, "upload_ticket_image err: {}", address.error().message);
    app::reject_error(call.reply, address.error());
    co_return;
  }
  app::resolve_text(call.reply, *address);
}

asio::awaitable<void> on_delete_ticket_image(shell::Invoke call) {
  auto args = args_or_reject<std::string>(call, "url");
  if (!args) co_return;
  auto deleted = co_await api::delete_ticket_image(std::move(std::get<0>(*args)));
  if (!deleted) {
    VLOG_ERROR(kLogTarget, "delete_ticket_image err: {}", deleted.error().message);
    app::reject_error(call.reply, deleted.error());
    co_return;
  }
  // Success carries no value, so the page gets null.
  app::resolve_null(call.reply);
}

asio::awaitable<void> on_remember_password(shell::Invoke call) {
  auto args = args_or_reject<std::string, std::string>(call, "account", "password");
  if (!args) co_return;
  auto& [account, password] = *args;
  auto kept = platform::secret_store::remember(password_brand(), account, password);
  // Overwrites the characters in place once the store has used them; moving this above `remember`
  // would store zeros instead of the password.
  std::fill(password.begin(), password.end(), '\0');
  if (!kept) VLOG_WARN(kLogTarget, "记住密码失败: {}", kept.error());
  app::resolve_bool(call.reply, kept.has_value());
}

asio::awaitable<void> on_read_password(shell::Invoke call) {
  auto args = args_or_reject<std::string>(call, "account");
  if (!args) co_return;
  // Looks up with the same `password_brand()` as remembering and forgetting, so the three commands
  // agree on the entry even when no brand can be loaded.
  auto kept = platform::secret_store::read(password_brand(), std::get<0>(*args));
  if (!kept) VLOG_WARN(kLogTarget, "读取记住的密码失败: {}", kept.error());
  app::resolve_text(call.reply, kept.value_or(std::string()));
}

asio::awaitable<void> on_forget_password(shell::Invoke call) {
  auto args = args_or_reject<std::string>(call, "account");
  if (!args) co_return;
  auto gone = platform::secret_store::forget(password_brand(), std::get<0>(*args));
  if (!gone) VLOG_WARN(kLogTarget, "删除记住的密码失败: {}", gone.error());
  app::resolve_bool(call.reply, gone.has_value());
}

}  // namespace vantrel_iphone_lib::secure::command
