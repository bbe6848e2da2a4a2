/*
 * Tests TCP ports by really listening on them, and draws random ports until the caller's test
 * accepts one.
 */
#include "platform/ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace vantrel_iphone_lib::platform {

bool is_port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Lets the bind succeed while old connections of an ended listener still linger on the port.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Binding to every IPv4 address makes a listener on just one of them count as well.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

Result<std::uint16_t> pick_free_port(const std::function<bool(std::uint16_t)>& can_listen) {
  // One generator per thread, so no lock is needed.
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> ports(kFirstPickedPort, 65535);
  // Draws are independent, so a port may come up twice; after kPickTries refusals the call fails.
  for (int i = 0; i < kPickTries; ++i) {
    auto port = static_cast<std::uint16_t>(ports(random));
    if (can_listen(port)) return port;
  }
  return fail("无效ip");
}

}  // namespace vantrel_iphone_lib::platform
