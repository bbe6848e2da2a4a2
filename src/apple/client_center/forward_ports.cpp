/*
 * Picks local ports for phones and remembers, in one table shared by the whole process, which are
 * claimed. A pick draws a random number, claims it in the table, tests it with a real listen, and
 * then either files it under the serial or drops the claim and draws again. Filed ports stay
 * claimed until they are released by serial.
 */
#include "apple/client_center/forward_ports.hpp"

#include <fstream>
#include <mutex>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/ports.hpp"

namespace vantrel_iphone_lib::apple::client_center {

namespace asio = boost::asio;

namespace {

// `taken` also holds ports whose test is still running, so it can be larger than the lists in
// `by_serial` together; every port in those lists is in `taken` too. The mutex guards both.
struct Reservations {
  std::mutex mutex;
  std::unordered_set<std::uint16_t> taken;
  std::unordered_map<std::string, std::vector<std::uint16_t>> by_serial;
};

Reservations& reservations() {
  static auto* r = new Reservations;  // used by tasks that may outlive static objects
  return *r;
}

}  // namespace

bool is_loopback_port_free(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}

// Read once, at the first call; later changes to the system's setting go unnoticed. A range
// starting below the lowest pickable port counts as unreadable, because the skipping in
// reserve_forward_port needs it to lie wholly inside the pickable ports.
std::pair<int, int> ephemeral_port_range() {
  static const std::pair<int, int> range = [] {
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = -1;
    if (!(file >> low >> high) || low < platform::kFirstPickedPort || high > 65535 || low > high) return std::pair{0, -1};
    return std::pair{low, high};
  }();
  return range;
}

Result<std::uint16_t> reserve_forward_port(const std::string& serial,
                                           const std::function<bool(std::uint16_t)>& can_listen) {
  thread_local std::mt19937 random{std::random_device{}()};
  // Ports the system hands to outgoing connections are left out: one of them could be taken by
  // a connection between the test bind here and the helper's listen.
  auto [low, high] = ephemeral_port_range();
  int skipped = high >= low ? high - low + 1 : 0;
  std::uniform_int_distribution<int> pick(platform::kFirstPickedPort, 65535 - skipped);
  auto& r = reservations();
  for (int i = 0; i < platform::kPickTries; ++i) {
    int drawn = pick(random);
    // Closes the gap the range leaves. With 32768 to 60999, `skipped` is 28232 and draws end at
    // 37303: 32767 stays, 32768 becomes 61000 and 37303 becomes 65535.
    if (skipped > 0 && drawn >= low) drawn += skipped;
    auto port = static_cast<std::uint16_t>(drawn);
    {
      // Claimed before the test bind, so that a concurrent pick cannot take it meanwhile.
      std::lock_guard lock(r.mutex);
      if (!r.taken.insert(port).second) continue;
    }
    // Runs without the lock, so a slow test does not hold up other picks or releases.
    if (can_listen(port)) {
      std::lock_guard lock(r.mutex);
      r.by_serial[serial].push_back(port);
      return port;
    }
    std::lock_guard lock(r.mutex);
    r.taken.erase(port);
  }
  return fail("无效ip");
}

void release_forward_ports(const std::string& serial) {
  auto& r = reservations();
  std::lock_guard lock(r.mutex);
  auto it = r.by_serial.find(serial);
  if (it == r.by_serial.end()) return;
  for (auto port : it->second) r.taken.erase(port);
  r.by_serial.erase(it);
}

std::vector<std::uint16_t> reserved_forward_ports(const std::string& serial) {
  auto& r = reservations();
  std::lock_guard lock(r.mutex);
  auto it = r.by_serial.find(serial);
  return it == r.by_serial.end() ? std::vector<std::uint16_t>{} : it->second;
}

}  // namespace vantrel_iphone_lib::apple::client_center
