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
#include <string>
#include <string_view>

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

}  // namespace vantrel_iphone_lib::secure::api
