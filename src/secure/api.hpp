#pragma once
// The encrypted request layer of the account and cloud services. A request's parameter record is
// sent as one form field `data`: its JSON text RSA-encrypted in blocks with the account-request
// public key, in lower-case hexadecimal. The reply body holds the answer in the same way under the
// account-reply key pair.
//
//   auto plain = co_await secure::api::encrypted_account_request(Service::account, "/clientLogin", json);
//   auto reply = secure::read_flag_data_result(*plain);
//
// Every request through the shared client (these and the plain ticket-image forms) runs one at a
// time, in the order asked, from building the request until its reply has been read. Each is
// bounded by the settings' time limits, so a stalled service holds the others up only that long.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include "config/services.hpp"
#include "net/https_client.hpp"
#include "store/async_mutex.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::secure::api {

inline constexpr std::string_view kLogTarget = "vantrel_iphone_lib::secure::api";

// Set by sign-in and sign-out once the token cache changed; read and cleared by the pushed-message
// receiver when it reconnects.
std::atomic<bool>& events_reconnect();
// What sign-in and sign-out call once the token cache changed: sets events_reconnect and wakes the
// receiver, which drops its stream (or cuts its pause short) and reconnects with the new token at
// once. Any thread.
void request_events_reconnect();
// The receiver's wake-up, run by request_events_reconnect after the flag is set; an empty function
// removes it. Any thread.
void set_events_reconnect_wake(std::function<void()> wake);

// What the shared client's lock guards: the count of requests it let through.
struct SharedClient {
  std::uint64_t requests = 0;
};
// The lock of the shared client. Waiters are served in the order they asked.
store::AsyncMutex<SharedClient>& secure_http_client();

// Sends `request` through the shared client: waits for the lock, sends, reads the whole reply
// and releases the lock on every way out.
boost::asio::awaitable<Result<net::HttpResponse>> shared_client_send(net::HttpsRequest request);

// POSTs the form {data} to `url` through the shared client; the reply body as text (invalid UTF-8
// replaced by U+FFFD). A status outside 200-299 fails with "HTTP POST 请求失败，状态码：" and the
// status; nothing is logged here.
boost::asio::awaitable<Result<std::string>> secure_post_form(std::string url, std::string data);

// The reply body read as ResponseResult, its hexadecimal `data` turned into bytes and decrypted:
// the UTF-8 bytes of a DataResult. Fails with the JSON reader's, the hex decoder's or the RSA
// layer's text.
Result<std::string> decode_secure_response(std::string_view body);

// The record's JSON text encrypted with encrypt_with_public_key, as lower-case hexadecimal.
Result<std::string> encrypt_record(std::string_view json);

// The whole procedure: encrypt the record, post it to the service's address followed by `path`,
// decode the reply. The decrypted bytes, for the caller's DataResult reader.
boost::asio::awaitable<Result<std::string>> encrypted_account_request(config::services::Service service,
                                                                      std::string path, std::string record_json);

// ---- The account functions (sign-in, codes, page-chosen requests, tickets). ----

// The client version every account request carries as `cur_version`.
inline constexpr std::string_view kClientVersion = "3.5.59";

// A sign-in that did not give a token: `refused` when the service answered without one (the
// message is the service's `msg`), otherwise any other failure (its text, never shown).
struct LoginFailure {
  bool refused = false;
  std::string message;
};
// Signs in with the account service and writes the token cache; the JSON text of the login data.
boost::asio::awaitable<std::expected<std::string, LoginFailure>> client_login(std::string user_name,
                                                                              std::string password);

// Asks "/checkClientToken" about a token: the reply's flag when code is 100000 (null: false),
// false for any other code; an error when the service cannot be asked.
boost::asio::awaitable<Result<bool>> check_client_token(std::string token);

// Sends one record of the registration and code family to `path` of the account service: "OK"
// for code 100000, else the service's `msg`.
boost::asio::awaitable<Result<std::string>> account_act(std::string path, std::string record_json);

// The page-chosen request: the common fields put over `params`, posted to `api` of the account
// service; the decrypted reply text as it came. `api` must be a path ("/..."), free of control
// characters, that keeps the request on the account service ("请求路径错误").
boost::asio::awaitable<Result<std::string>> common_request(std::string api, nlohmann::json params);

// One setting of the cloud service's system configuration: its text ("" for null), or an error
// for a failure or a code other than 100000.
boost::asio::awaitable<Result<std::string>> get_system_config(std::optional<std::string> key);

// A support-ticket picture: posted as multipart form, the address the service keeps it under.
boost::asio::awaitable<Result<std::string>> upload_ticket_image(std::string file_name, std::vector<std::uint8_t> bytes);
// Deletes a picture by its address.
boost::asio::awaitable<Result<void>> delete_ticket_image(std::string url);

// The registered content type of a file name's extension (any case), else
// "application/octet-stream".
std::string content_type_for(std::string_view file_name);

// A user name or invitation as log lines may show it: the first character, "***" and an
// e-mail's "@domain".
std::string mask_personal(std::string_view text);

}  // namespace vantrel_iphone_lib::secure::api
