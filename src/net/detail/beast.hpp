#pragma once
// Internal to src/net: the Beast and Asio headers its translation units share, and small helpers
// between them. Never include this from outside src/net.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "net/http_client.hpp"
#include "net/http_types.hpp"
#include "net/url.hpp"

namespace vantrel_iphone_lib::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;

// The strand of a server's connection (and of a WebSocket session, either end), as a concrete
// type: every operation on the connection then dispatches without a type-erased executor, whose
// copies (one for each wait a read or write sets up) allocate when they wrap a strand.
using IoExecutor = asio::io_context::executor_type;
using ConnStrand = asio::strand<IoExecutor>;
using ConnSocket = asio::basic_stream_socket<tcp, ConnStrand>;
using ConnStream = beast::basic_stream<tcp, ConnStrand>;

// The plain executor of the io_context that `executor` belongs to (itself, or the context under a
// strand of it). Every executor of the program is one of an io_context; another kind throws
// std::invalid_argument.
IoExecutor context_executor(const asio::any_io_executor& executor);
// A new connection strand on the io_context that `executor` belongs to.
ConnStrand connection_strand(const asio::any_io_executor& executor);
// Whether the calling code runs on a strand (either kind), so that it needs no strand of its own.
bool on_a_strand(const asio::any_io_executor& executor);

// The URL's host and port as addresses: an address written out at once, a name through the
// resolver.
asio::awaitable<HttpResult<std::vector<tcp::endpoint>>> resolve(const Url& url);

// Resolves the URL's host and connects `stream` to the first address that answers, within
// `connect_timeout` and before `deadline`.
template <class Stream>  // beast::tcp_stream or ConnStream
asio::awaitable<HttpResult<void>> connect_stream(Stream& stream, const Url& url,
                                                 std::chrono::milliseconds connect_timeout,
                                                 Clock::time_point deadline);

// The exchange of http_send on a keep-alive connection of `pool` (http_pool.cpp). Runs on the
// calling task's strand; `request` stays alive and unchanged until it ends.
asio::awaitable<HttpResult<HttpResponse>> pooled_exchange(HttpPool& pool, const HttpRequest& request,
                                                          const Url& url, const HttpClientOptions& options);

// Whether a request with this method carries a Content-Length even when its body is empty.
bool needs_length(std::string_view method);

// An error record for a failed stage, with a readable text for time-outs.
HttpError stage_error(HttpStage stage, const boost::system::error_code& ec,
                      std::size_t bytes_written = 0);

template <class Fields>
HttpHeaderList copy_headers(const Fields& fields) {
  HttpHeaderList out;
  for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

// Sets the method of a Beast request from its text, keeping unknown methods as they are.
template <class Message>
void set_method(Message& msg, const std::string& method) {
  auto verb = http::string_to_verb(method);
  if (verb == http::verb::unknown)
    msg.method_string(method);
  else
    msg.method(verb);
}

}  // namespace vantrel_iphone_lib::net::detail
