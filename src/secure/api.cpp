/*
 * Carries a record to a service and back: the JSON is encrypted with the public key, written as
 * hex, posted as one form field, and the reply is unpacked in reverse with the private key.
 * Requests pass one at a time through a shared lock. Separately, a flag and a replaceable callback
 * let other code ask for the event connection to be renewed.
 */
#include "secure/api.hpp"

#include <mutex>

#include "net/form.hpp"
#include "secure/records.hpp"
#include "utils/crypto.hpp"
#include "utils/runtime.hpp"
#include "utils/secure_util.hpp"
#include "utils/str_util.hpp"

namespace vantrel_iphone_lib::secure::api {

namespace asio = boost::asio;

std::atomic<bool>& events_reconnect() {
  static std::atomic<bool> flag{false};
  return flag;
}

namespace {
std::mutex wake_mutex;
std::function<void()> wake_receiver;
}  // namespace

// Replaces the former receiver; an empty function removes it. Once this returns, the former one is
// neither running nor called again.
void set_events_reconnect_wake(std::function<void()> wake) {
  std::lock_guard lock(wake_mutex);
  wake_receiver = std::move(wake);
}

// The flag is set before the wake, so a woken receiver finds it set; without a receiver it simply
// stays set. The receiver runs under the mutex and must not call this function or the setter,
// which would lock it twice.
void request_events_reconnect() {
  events_reconnect().exchange(true);
  std::lock_guard lock(wake_mutex);
  if (wake_receiver) wake_receiver();
}

// Created on first use and never destroyed, so it stays valid for coroutines still running at
// program exit.
store::AsyncMutex<SharedClient>& secure_http_client() {
  // The lock's channel only needs an executor to exist; waiters resume on their own executors.
  static auto* lock = new store::AsyncMutex<SharedClient>(runtime::program().executor());
  return *lock;
}

// The guard lives until the awaited send is done, so a slow request holds back those behind it.
asio::awaitable<Result<net::HttpResponse>> shared_client_send(net::HttpsRequest request) {
  auto guard = co_await secure_http_client().lock();
  ++guard->requests;
  co_return co_await net::https_send(std::move(request), config::services::current().https_options());
}

asio::awaitable<Result<std::string>> secure_post_form(std::string url, std::string data) {
  net::HttpsRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = net::serialize_data_field(data);
  auto reply = co_await shared_client_send(std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->ok()) co_return failf("HTTP POST 请求失败，状态码：{}", net::status_text(reply->status));
  co_return utils::str_util::to_utf8_lossy(reply->body);
}

// Undoes encrypt_record's steps in reverse, after taking the hex text from the reply's envelope.
// The first step that fails gives the error.
Result<std::string> decode_secure_response(std::string_view body) {
  auto response = read_response_result(body);
  if (!response) return std::unexpected(response.error());
  auto cipher = utils::crypto::hex_decode(response->data);
  if (!cipher) return std::unexpected(cipher.error());
  return utils::secure_util::decrypt_with_private_key(std::move(*cipher));
}

// Hex doubles the length: 256 cipher bytes become 512 characters.
Result<std::string> encrypt_record(std::string_view json) {
  auto cipher = utils::secure_util::encrypt_with_public_key(std::string(json));
  if (!cipher) return std::unexpected(cipher.error());
  return utils::crypto::hex_encode(*cipher);
}

// Encrypts before looking up the address, so a record that cannot be encrypted never reaches the
// network.
asio::awaitable<Result<std::string>> encrypted_account_request(config::services::Service service, std::string path,
                                                               std::string record_json) {
  auto hex = encrypt_record(record_json);
  if (!hex) co_return std::unexpected(hex.error());
  auto url = config::services::service_url(service, path);
  if (!url) co_return std::unexpected(url.error());
  auto body = co_await secure_post_form(std::move(*url), std::move(*hex));
  if (!body) co_return std::unexpected(body.error());
  co_return decode_secure_response(*body);
}

}  // namespace vantrel_iphone_lib::secure::api
