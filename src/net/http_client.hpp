#pragma once
// A small HTTP/1.1 client for local services (a phone's agent, test servers). Each call sends one
// request and reads the whole answer, on a new connection that it closes again, or on a
// keep-alive connection of the pool the options name (http_pool.hpp).
//
//   auto res = co_await net::http_send(net::HttpRequest{.method = "POST", .url = url, .body = "{}"});
//   if (!res && res.error().request_unsent()) { /* safe to send again */ }
//
// A failure names the stage at which it happened, so that a caller can tell a request that never
// left this process (safe to send again) from one the server may have received.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http_request.hpp"
#include "net/http_types.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::net {

class HttpPool;

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{3000};
  // Limit for the whole exchange, from the first connection attempt to the last byte read.
  std::chrono::milliseconds total_timeout{30000};
  std::size_t body_limit = 64 * 1024 * 1024;  // largest answer body accepted
  // Keep-alive connections for http_send; none: a new connection per request. Uploads and
  // streamed answers always take a connection of their own.
  std::shared_ptr<HttpPool> pool;
};

enum class HttpStage {
  prepare,  // the request could not be built (bad URL, error recorded in it, unreadable file)
  resolve,  // the host name gave no address
  connect,  // no connection could be made
  write,    // the connection broke while the request was written
  read,     // the connection broke, or the answer was malformed, while the answer was read
};

struct HttpError {
  HttpStage stage = HttpStage::prepare;
  std::string message;        // the HTTP layer's own text, e.g. "Connection refused"
  bool timed_out = false;     // the stage ended because a time limit ran out
  std::size_t bytes_written = 0;  // bytes of the request written before the failure

  // True when no byte of the request reached the connection: sending it again cannot make the
  // server act twice.
  bool request_unsent() const {
    return stage == HttpStage::prepare || stage == HttpStage::resolve ||
           stage == HttpStage::connect || (stage == HttpStage::write && bytes_written == 0);
  }
  Error error() const { return Error{message}; }
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

std::string_view stage_name(HttpStage stage);

// Sends `request` and reads the whole answer. Any status is a success here; callers judge it.
// A request that carries `error` fails with that error at the prepare stage without connecting.
// A POST, PUT or PATCH gets a Content-Length (0 for an empty body); Host is added when missing.
boost::asio::awaitable<HttpResult<HttpResponse>> http_send(HttpRequest request,
                                                           HttpClientOptions options = {});
// The same without a copy of the request or the options, which must stay alive and unchanged
// until the call ends: a caller that sends one request again, or the same request to many
// servers, keeps one of each.
boost::asio::awaitable<HttpResult<HttpResponse>> http_send_ref(const HttpRequest& request,
                                                               const HttpClientOptions& options);

// The same, with the body read from `file` in pieces while it is sent (never held whole).
// The request's own `body` is ignored. A file that cannot be opened fails at the prepare stage.
boost::asio::awaitable<HttpResult<HttpResponse>> http_send_file(HttpRequest request,
                                                                std::filesystem::path file,
                                                                HttpClientOptions options = {});

// An answer whose body is read piece by piece while it arrives: an endless MJPEG stream, a
// download. The whole-exchange limit of the options applies to the head only.
class HttpStreamReader {
 public:
  struct Impl;
  HttpStreamReader();  // not open
  explicit HttpStreamReader(std::unique_ptr<Impl> impl);
  ~HttpStreamReader();
  HttpStreamReader(HttpStreamReader&&) noexcept;
  HttpStreamReader& operator=(HttpStreamReader&&) noexcept;

  // Sends the request and reads the answer's head.
  static boost::asio::awaitable<HttpResult<HttpStreamReader>> open(HttpRequest request,
                                                                   HttpClientOptions options = {});

  // Status, reason and headers; the body stays empty.
  const HttpResponse& head() const;
  // The next piece of the body, or nothing once it has ended. `idle_timeout` bounds the wait.
  boost::asio::awaitable<Result<std::optional<std::string>>> read_some(
      std::chrono::milliseconds idle_timeout = std::chrono::milliseconds{30000});
  // Closes the connection; the reader must stay alive until its pending read_some ends.
  void close();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel_iphone_lib::net
