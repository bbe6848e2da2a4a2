// Connecting a client stream, and the texts of client failures. Shared by the HTTP and
// WebSocket clients.
#include <algorithm>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

#include "net/detail/beast.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::net {

std::string_view stage_name(HttpStage stage) {
  switch (stage) {
    case HttpStage::prepare: return "prepare";
    case HttpStage::resolve: return "resolve";
    case HttpStage::connect: return "connect";
    case HttpStage::write: return "write";
    case HttpStage::read: return "read";
  }
  return "unknown";
}

namespace detail {

bool needs_length(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// Beast reports an expired stream timer as its own timeout error. That case sets timed_out and
// names the stage, as in "connect timed out"; other errors keep the system's text.
HttpError stage_error(HttpStage stage, const boost::system::error_code& ec, std::size_t bytes_written) {
  HttpError err;
  err.stage = stage;
  err.bytes_written = bytes_written;
  if (ec == beast::error::timeout) {
    err.timed_out = true;
    err.message = fmt::format("{} timed out", stage_name(stage));
  } else {
    err.message = ec.message();
  }
  return err;
}

asio::awaitable<HttpResult<std::vector<tcp::endpoint>>> resolve(const Url& url) {
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  // A host written as an address parses here and skips the resolver; a failed parse only means
  // that the host is a name to look up.
  auto address = asio::ip::make_address(url.host, ec);
  if (!ec) {
    endpoints.emplace_back(address, url.port);
    co_return endpoints;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(url.host, std::to_string(url.port), use_tuple);
  if (rec) co_return std::unexpected(stage_error(HttpStage::resolve, rec));
  for (const auto& r : results) endpoints.push_back(r.endpoint());
  // A lookup can succeed and still leave the list empty; refusing that here means callers get at
  // least one endpoint on success.
  if (endpoints.empty()) co_return std::unexpected(HttpError{HttpStage::resolve, "could not resolve to any address"});
  co_return endpoints;
}

template <class Stream>
asio::awaitable<HttpResult<void>> connect_stream(Stream& stream, const Url& url,
                                                 std::chrono::milliseconds connect_timeout,
                                                 Clock::time_point deadline) {
  auto resolved = co_await resolve(url);
  if (!resolved) co_return std::unexpected(resolved.error());
  const auto& endpoints = *resolved;
  boost::system::error_code ec;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The time left is taken after the lookup, so a slow lookup shortens the connect. With a
  // connect_timeout of 5000 ms and 1200 ms left the limit is 1200 ms; with the deadline 30 ms
  // past, left is -30 and the limit is raised to 1 ms, so the attempt ends as an ordinary
  // time-out.
  stream.expires_after(std::max(std::chrono::milliseconds{1}, std::min(connect_timeout, left)));
  auto [cec, ep] = co_await stream.async_connect(endpoints, use_tuple);
  (void)ep;
  if (cec) co_return std::unexpected(stage_error(HttpStage::connect, cec));
  // Turns off Nagle's algorithm so small writes go out without waiting for earlier ones to be
  // acknowledged. The error code is not looked at, so a refusal does not fail the connection.
  stream.socket().set_option(tcp::no_delay(true), ec);
  co_return HttpResult<void>{};
}

// The template's body is in a source file, so each stream type used elsewhere needs its
// instantiation here; a further type without one would fail to link.
template asio::awaitable<HttpResult<void>> connect_stream(beast::tcp_stream&, const Url&, std::chrono::milliseconds,
                                                          Clock::time_point);
template asio::awaitable<HttpResult<void>> connect_stream(ConnStream&, const Url&, std::chrono::milliseconds,
                                                          Clock::time_point);

namespace {

// target() gives null unless the stored type matches exactly, so each kind is tried in turn. A
// strand over any_io_executor hides its inner type, so the function calls itself on what it wraps.
// Null means no io_context was found.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) return &plain->context();
  if (const auto* strand = executor.target<ConnStrand>()) return &strand->get_inner_executor().context();
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return io_context_of(strand->get_inner_executor());
  return nullptr;
}

}  // namespace

// The result runs outside any strand, even when the given executor is one.
IoExecutor context_executor(const asio::any_io_executor& executor) {
  auto* context = io_context_of(executor);
  if (!context) throw std::invalid_argument("a connection needs an io_context's executor");
  return context->get_executor();
}

// Each call makes a new strand, so work on two of them may run at the same time even when both
// came from one executor.
ConnStrand connection_strand(const asio::any_io_executor& executor) {
  return asio::make_strand(context_executor(executor));
}

bool on_a_strand(const asio::any_io_executor& executor) {
  return executor.target<asio::strand<asio::any_io_executor>>() || executor.target<ConnStrand>();
}

}  // namespace detail
}  // namespace vantrel_iphone_lib::net
