// Whose process is at the other end of a loopback connection, whose listens on a port, and whose
// a process of a given name is: the program (root) takes no process of another user for its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/socket_owner.hpp"
#include "support/async.hpp"
#include "support/stranger.hpp"
#include "support/support.hpp"

using namespace vantrel_iphone_lib;
namespace fs = std::filesystem;

namespace {

// A listener on 127.0.0.1 and a port the system picks; the port, or 0.
std::uint16_t listen_locally(int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0)
    return 0;
  return ntohs(at.sin_port);
}

int connect_locally(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SocketOwner, OwnListenerPassesAndAStrangersIsNamed) {
  if (!vantrel_test::can_be_stranger()) GTEST_SKIP() << "needs root to run a process of another user";
  int own = -1;
  auto own_port = listen_locally(own);
  ASSERT_NE(own_port, 0);
  int to_own = connect_locally(own_port);
  ASSERT_GE(to_own, 0);
  EXPECT_TRUE(platform::peer_is_own_user(to_own)) << platform::peer_is_own_user(to_own).error().message;
  EXPECT_EQ(platform::local_peer_owner(to_own).value(), ::geteuid());
  ::close(to_own);
  ::close(own);

  // The stranger listens and never accepts: the connection is still told apart at once.
  vantrel_test::Stranger stranger([](int report) {
    int fd = -1;
    std::uint16_t port = listen_locally(fd);
    (void)!::write(report, &port, sizeof port);
    ::pause();
    return 0;
  });
  auto port = stranger.read<std::uint16_t>();
  ASSERT_TRUE(port && *port != 0);
  int to_stranger = connect_locally(*port);
  ASSERT_GE(to_stranger, 0);
  auto refused = platform::peer_is_own_user(to_stranger);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "127.0.0.1:" + std::to_string(*port) +
                                         " is held by a process of another user (uid 64321), not by this "
                                         "program's user");
  EXPECT_EQ(platform::listener_owners(*port).value(), std::vector<uid_t>{vantrel_test::kStrangerUid});
  ::close(to_stranger);
}

TEST(ProcessOwner, AStrangersProcessOfTheSameNameIsNotOurs) {
  if (!vantrel_test::can_be_stranger()) GTEST_SKIP() << "needs root to run a process of another user";
  vantrel_test::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path program = dir.path() / "vantrel-owner-test.exe";
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms(0755));
  vantrel_test::Stranger stranger([&](int) {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
    ::execv(program.c_str(), argv);
    return 127;
  });
  const std::string name = program.filename().string();
  ASSERT_TRUE(vantrel_test::eventually([&] { return platform::is_process_running(name).value_or(false); }));
  EXPECT_FALSE(platform::is_process_running(name, platform::Owner::this_user).value());
  EXPECT_TRUE(platform::is_process_running(name, platform::Owner::other_users).value());
  // Ended only as anyone's: a stranger's process is not among this user's.
  EXPECT_EQ(platform::kill_processes_by_name(name, platform::Owner::this_user).value(), 0u);
  EXPECT_TRUE(platform::is_process_running(name, platform::Owner::other_users).value());
}

}  // namespace
