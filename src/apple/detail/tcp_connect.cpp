/*
 * Opens a TCP connection under a single time limit that covers name lookup and connecting
 * together. connect_within races resolve_and_connect against a timer, and the ConnectOutcome tells
 * a timeout, a failed lookup and a refused connection apart.
 */
#include "apple/detail/tcp_connect.hpp"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel_iphone_lib::apple::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors come back as values instead of exceptions. The || operator waits for the first side that
// ends without an exception, so a thrown refusal would leave the caller waiting for the timer.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<ConnectOutcome> resolve_and_connect(tcp::socket& socket, std::string host, std::uint16_t port) {
  ConnectOutcome out;
  // An address written out (the helper's 127.0.0.1) needs no trip to the resolver's thread.
  boost::system::error_code parse_ec;
  // With the error_code overload a host name is no exception, just a failed parse that leads on to
  // the resolver.
  auto address = asio::ip::make_address(host, parse_ec);
  if (!parse_ec) {
    auto [cec] = co_await socket.async_connect(tcp::endpoint(address, port), kTuple);
    out.error = cec;
    co_return out;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  // An empty list without an error code also counts as unresolved; resolved = false is what makes
  // ok() false then.
  if (rec || endpoints.empty()) {
    out.resolved = false;
    out.error = rec;
    co_return out;
  }
  // Tries the endpoints in order on the same socket and reports the last error if none connects.
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  (void)endpoint;
  out.error = cec;
  co_return out;
}

}  // namespace

asio::awaitable<ConnectOutcome> connect_within(tcp::socket& socket, std::string host, std::uint16_t port,
                                               std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The side that finishes first cancels the other, and both have ended before this line returns,
  // so nothing uses the socket reference afterwards.
  auto done = co_await (resolve_and_connect(socket, std::move(host), port) || timer.async_wait(kTuple));
  if (done.index() == 1) {
    ConnectOutcome out;
    out.timed_out = true;
    co_return out;
  }
  co_return std::get<0>(done);
}

}  // namespace vantrel_iphone_lib::apple::detail
