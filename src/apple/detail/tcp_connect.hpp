#pragma once
// Internal to src/apple: a TCP connection to the helper within a time limit, shared by the line
// exchange and the watchdog's probe. Call it on the strand that owns the socket.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vantrel_iphone_lib::apple::detail {

struct ConnectOutcome {
  bool timed_out = false;
  bool resolved = true;             // false: the host gave no address
  boost::system::error_code error;  // of the last address tried; none when connected
  bool ok() const { return !timed_out && resolved && !error; }
};

// Resolves `host` and tries its addresses in turn until one connects, all within `limit`.
boost::asio::awaitable<ConnectOutcome> connect_within(boost::asio::ip::tcp::socket& socket, std::string host,
                                                      std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace vantrel_iphone_lib::apple::detail
