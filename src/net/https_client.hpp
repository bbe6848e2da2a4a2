#pragma once
// The program's client for services beyond this machine (the maker's services, the app-lookup
// service): HTTP/1.1 over TLS through libcurl.
//
//   net::HttpsRequest req{.method = "POST", .url = url};
//   req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
//   req.body = net::form_body(pairs);
//   auto reply = co_await net::https_send(std::move(req), options);   // Result<HttpResponse>
//
//   auto stream = co_await net::HttpsStream::open(std::move(req), options, 120s);
//   auto piece = co_await stream->read(120s);   // data as it arrives, the end, or an idle limit
//
// TLS is always verified, chain and host name, against the CA file of the options or else the
// system's store; nothing turns that off. Only https addresses are asked, and plain http only
// towards 127.0.0.1, ::1 or localhost (local test services). Redirects are followed up to 10
// times and only to https. Every transfer runs on one worker thread of its own, any number at
// once, so none holds a thread of the caller's runtime while it waits. A runtime may end while
// its requests are still on their way: their transfers stop, and nothing of that runtime is
// touched again however late their answers come.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http_types.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::net {

struct HttpsOptions {
  // Name resolution, TCP connection and TLS handshake together.
  std::chrono::milliseconds connect_timeout{20000};
  // The whole exchange of a request answered whole (streams are bounded by their idle limit).
  std::chrono::milliseconds timeout{60000};
  // The largest reply body taken whole.
  std::size_t reply_limit = 16 * 1024 * 1024;
  // PEM file of the certificate authorities to trust; empty: the system's store.
  std::string ca_file;
};

struct HttpsRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order, after Host and "Accept: */*" (a header of the same name replaces those).
  // No "Expect: 100-continue" is ever sent.
  HttpHeaderList headers;
  // A body (with its Content-Length, 0 for an empty one); none sends no body.
  std::optional<std::string> body;
};

// Fails for an address that is not a URL, not https, or http towards another host than
// 127.0.0.1, ::1 or localhost; the text names the address.
Result<void> check_address(std::string_view url);

// The host of an address as the client reads it, in lower case; an error when it is no address
// or has no host.
Result<std::string> url_host(std::string_view url);

// The whole answer, any status (callers judge it). A transport failure, a time-out, a TLS
// failure and a reply over the limit are errors whose text names the method and address.
boost::asio::awaitable<Result<HttpResponse>> https_send(HttpsRequest request, HttpsOptions options = {});

// An answer whose body is handed over piece by piece, as it arrives.
class HttpsStream {
 public:
  struct State;

  struct Piece {
    enum class Kind {
      data,  // `bytes` arrived
      end,   // the body ended
      idle,  // nothing arrived within the idle limit; the stream stays open
    };
    Kind kind = Kind::end;
    std::string bytes;
  };

  HttpsStream();  // not open
  ~HttpsStream();  // closes
  HttpsStream(HttpsStream&&) noexcept;
  HttpsStream& operator=(HttpsStream&&) noexcept;

  // Sends the request and waits for the answer's head, at most the connect time-out and
  // `idle_limit` together. The options' whole-exchange time-out does not apply.
  static boost::asio::awaitable<Result<HttpsStream>> open(HttpsRequest request, HttpsOptions options,
                                                          std::chrono::milliseconds idle_limit);

  // Status, reason and headers; the body stays empty.
  const HttpResponse& head() const;
  // The next piece, the end of the body, or `idle` when nothing came within `idle_limit`. A broken
  // connection is an error. One reader at a time.
  boost::asio::awaitable<Result<Piece>> read(std::chrono::milliseconds idle_limit);
  // Ends the transfer; later reads see the end.
  void close();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantrel_iphone_lib::net
