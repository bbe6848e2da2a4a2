// The port-in-use test and the free-port picker, on real sockets.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/ports.hpp"
#include "utils/os_helpers.hpp"

using namespace vantrel_iphone_lib;

namespace {

// A listener on the address and a port the system picks, with SO_REUSEADDR as servers (and Asio's
// acceptors) set it; its port. Without that option on the old socket the kernel counts its
// TIME_WAIT connections against every later bind.
int listen_on(in_addr_t address, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

TEST(PortInUse, LiveListenersCountTimeWaitDoesNot) {
  for (in_addr_t address : {INADDR_ANY, INADDR_LOOPBACK}) {
    std::uint16_t port = 0;
    int listener = listen_on(address, port);
    ASSERT_GE(listener, 0);
    EXPECT_FALSE(platform::is_port_free(port)) << port;

    // A connection that the listening side closes first leaves that side's port in TIME_WAIT.
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int accepted = ::accept(listener, nullptr, nullptr);
    ::close(accepted);
    ::close(listener);
    char c;
    (void)::recv(client, &c, 1, 0);
    ::close(client);
    EXPECT_TRUE(platform::is_port_free(port)) << port;
  }
}

TEST(FreePortPicker, TriesAtMost101PortsFrom1024Up) {
  std::vector<std::uint16_t> tried;
  auto none = platform::pick_free_port([&](std::uint16_t p) {
    tried.push_back(p);
    return false;
  });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "无效ip");
  EXPECT_EQ(tried.size(), 101u);

  tried.clear();
  for (int i = 0; i < 50; ++i) {
    auto port = platform::pick_free_port([&](std::uint16_t p) {
      tried.push_back(p);
      return tried.size() % 7 == 0;
    });
    ASSERT_TRUE(port);
    EXPECT_EQ(*port, tried.back());
  }
  for (auto p : tried) EXPECT_GE(p, 1024);

  auto real = utils::pick_free_port();
  ASSERT_TRUE(real);
  EXPECT_GE(*real, 1024);
}
