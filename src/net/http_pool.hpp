#pragma once
// Keep-alive connections for the local HTTP client: a request sent through a pool goes out on an
// idle connection to the same host and port when one is at hand, and the connection goes back to
// the pool when its answer has been read whole and the server keeps it open.
//
//   auto pool = std::make_shared<net::HttpPool>(runtime::program().executor());
//   net::HttpClientOptions options;
//   options.pool = pool;
//   auto res = co_await net::http_send(request, options);   // a second call reuses the connection
//
// A request is never sent twice. An idle connection that the server has closed is found before
// anything is written on it (and closed); so is one past the idle limit, which is kept well below
// the time a server lets a connection idle. The request then goes on the next idle connection or
// a new one. A request that was written and got no answer fails like on a new connection (at the
// read stage, with the bytes written counted), and its connection is closed: a failed exchange,
// a time-out, a cancelled call or an answer that asks to close never leaves a connection behind.
// Connections are handed out one caller at a time and the pool's lock is never held across
// waiting, so a server that holds one request holds up nothing but that request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace vantrel_iphone_lib::net {

struct HttpPoolOptions {
  // Idle connections kept per host and port; one that comes back beyond this is closed.
  std::size_t idle_per_origin = 2;
  // An idle connection older than this is closed instead of used.
  std::chrono::milliseconds idle_limit{5000};
};

class HttpPool {
 public:
  // The pool's sockets belong to `executor`'s io_context (std::invalid_argument for an executor
  // of another kind), which must run and outlive the pool; any caller may use them.
  explicit HttpPool(boost::asio::any_io_executor executor, HttpPoolOptions options = {});
  ~HttpPool();  // closes the idle connections
  HttpPool(const HttpPool&) = delete;
  HttpPool& operator=(const HttpPool&) = delete;

  const HttpPoolOptions& options() const;
  // Closes the idle connections to host:port, as for a server that is going away.
  void forget(const std::string& host, std::uint16_t port);
  // Idle connections now, over every host and port.
  std::size_t idle_connections() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel_iphone_lib::net
