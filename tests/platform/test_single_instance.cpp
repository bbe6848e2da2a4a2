// The hand-over of a second start: the frame on the wire, the receiver's checks, the folder.
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/single_instance.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "utils/os_helpers.hpp"

using namespace vantrel_iphone_lib;
namespace si = platform::single_instance;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Opens a plain client connection, so that a test can send bytes that si::send would not produce.
// The caller closes the descriptor; -1 means that nobody accepted the connection.
int connect_to(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The last byte is left out of the copy and stays zero from the initialisation, which keeps the
  // path terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the receiver answers a raw frame with: 1 for its confirmation, 0 for a closed connection.
int answer_to(int fd, std::string_view bytes) {
  // The receiver may have closed already, and without MSG_NOSIGNAL the write would then end the
  // whole test process with SIGPIPE. Empty input sends nothing, which makes a silent peer.
  if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  // Five seconds without an answer give -1, so a receiver that hangs is told apart from one that
  // closes, which also wakes the poll.
  if (::poll(&p, 1, 5000) <= 0) return -1;
  char c = 0;
  // An orderly end and a reset connection both count as closed; a reset can come when the receiver
  // closes with bytes still unread.
  return ::recv(fd, &c, 1, 0) == 1 ? c : 0;
}

// Collects what the server's handler is given. The handler runs while the test's thread waits
// inside si::send, so it is on another thread and both sides take the lock.
struct Received {
  std::mutex mutex;
  std::vector<si::Message> messages;
  void add(const si::Message& m) {
    std::lock_guard lock(mutex);
    messages.push_back(m);
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
};

}  // namespace

TEST(HandOverFrame, ByteForByte) {
  std::string text = si::hand_over_text("C:\\work", {"C:\\app\\app.exe", "--x"});
  // The length is given because the text ends in a zero byte that belongs to it: 7 + 1 + 14 + 1 +
  // 3 + 1 = 27.
  EXPECT_EQ(text, std::string("C:\\work|C:\\app\\app.exe|--x\0", 27));
  // The header is two 32-bit numbers, lowest byte first: 1542 is 0x0606, and 27 is 0x1b, the
  // length of the text with its zero byte.
  EXPECT_EQ(si::encode_frame(1542, text),
            std::string("\x06\x06\x00\x00\x1b\x00\x00\x00", 8) + std::string("C:\\work|C:\\app\\app.exe|--x\0", 27));
  // Nothing is escaped, and an unreadable working directory leaves the text beginning with "|".
  EXPECT_EQ(si::hand_over_text("", {"/opt/app", "a|b"}), std::string("|/opt/app|a|b\0", 14));
}

TEST(HandOverFrame, SentExactlyAsEncoded) {
  vantrel_test::TempDir dir;
  fs::path path = dir.path() / "raw.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the sender runs, so its connection is queued even if the accepting
  // thread is late.
  ASSERT_EQ(::listen(listener, 1), 0);
  std::string text = si::hand_over_text("/work", {"/opt/app", "--x"});
  // The receiving side needs a thread of its own, because si::send waits for the confirming byte
  // before it returns.
  auto wire = std::async(std::launch::async, [listener, size = 8 + text.size()] {
    int peer = ::accept(listener, nullptr, nullptr);
    std::string got(size, '\0');
    std::size_t n = 0;
    // A stream may deliver the frame in pieces, so reading goes on until the expected size is
    // there. An early end leaves a shorter text, which the comparison below then reports.
    while (n < got.size()) {
      ssize_t r = ::recv(peer, got.data() + n, got.size() - n, 0);
      if (r <= 0) break;
      n += static_cast<std::size_t>(r);
    }
    ::send(peer, "\x01", 1, MSG_NOSIGNAL);
    ::close(peer);
    return got.substr(0, n);
  });
  EXPECT_EQ(si::send(path, 1542, text), true);
  EXPECT_EQ(wire.get(), si::encode_frame(1542, text));
  ::close(listener);
}

TEST(HandOverServer, DeliversAndConfirms) {
  vantrel_test::TempDir dir;
  fs::path path = dir.path() / "app.sock";
  Received received;
  auto server = si::Server::listen(path, [&](const si::Message& m) { received.add(m); });
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_EQ(si::send(path, 1542, si::hand_over_text("/work", {"/opt/app", "a|b", ""})), true);
  // There is no waiting here: the handler must have run before the confirmation is sent, so one
  // message is in place once si::send has returned.
  ASSERT_EQ(received.size(), 1u);
  const auto& m = received.messages[0];
  EXPECT_EQ(m.tag, 1542u);
  // The frame carries no user or process number, so these come from the connection itself; the
  // test is at both ends of it.
  EXPECT_EQ(m.peer_uid, ::geteuid());
  EXPECT_EQ(m.peer_pid, ::getpid());
  EXPECT_EQ(m.working_directory(), "/work");
  // The separator is not escaped, so "a|b" arrives as two arguments, while the empty last argument
  // is kept.
  EXPECT_EQ(m.args(), (std::vector<std::string>{"/opt/app", "a", "b", ""}));

  // One owner at a time; after it ends, the socket is free again.
  auto second = si::Server::listen(path, [](const si::Message&) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "another instance is running");
  server->reset();
  // With the owner gone the answer is a plain false, which tells a second start that there is no
  // instance to hand over to.
  EXPECT_EQ(si::send(path, 1542, "x"), false);
  EXPECT_TRUE(si::Server::listen(path, [](const si::Message&) {}));
}

TEST(HandOverServer, StaleSocketMeansNoInstanceAndIsReplaced) {
  vantrel_test::TempDir dir;
  fs::path path = dir.path() / "app.sock";
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Binding creates the socket file, and closing the descriptor does not remove it, as after a
  // program that ended without cleaning up.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);  // the file stays, nobody listens
  EXPECT_EQ(si::send(path, 1542, "x"), false);
  // A socket file without a listener and no file at all give the same answer, false and not an
  // error.
  EXPECT_EQ(si::send(dir.path() / "missing.sock", 1542, "x"), false);
  Received received;
  // The leftover file has to be replaced, since binding to an existing path fails.
  auto server = si::Server::listen(path, [&](const si::Message& m) { received.add(m); });
  ASSERT_TRUE(server);
  EXPECT_EQ(si::send(path, 1542, "x"), true);
}

TEST(HandOverServer, OversizedAndSilentPeersAreDroppedAndTheNextIsServed) {
  vantrel_test::TempDir dir;
  fs::path path = dir.path() / "app.sock";
  vantrel_test::LogCapture log;
  Received received;
  auto server = si::Server::listen(path, [&](const si::Message& m) { received.add(m); });
  ASSERT_TRUE(server);

  int big = connect_to(path);
  std::string header("\x06\x06\x00\x00", 4);
  // With the lowest byte first these four bytes are 0x01000000, that is 16777216. No body follows,
  // so the refusal rests on the announced length alone.
  header += std::string("\x00\x00\x00\x01", 4);  // 16 MiB announced
  EXPECT_EQ(answer_to(big, header), 0);
  ::close(big);

  int silent = connect_to(path);
  // The receiver's time-out has to be shorter than the five seconds of answer_to, or this would be
  // -1.
  EXPECT_EQ(answer_to(silent, ""), 0);  // closed after the peer time-out
  ::close(silent);

  EXPECT_EQ(si::send(path, 1542, "ok"), true);
  // Of the three connections only the complete frame reached the handler.
  EXPECT_EQ(received.size(), 1u);
  EXPECT_TRUE(log.contains("refused a hand-over of 16777216 bytes"));
  EXPECT_TRUE(log.contains("dropped a hand-over without a complete frame"));
}

TEST(HandOverServer, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  vantrel_test::TempDir dir;
  // Open the way for the other user: the receiver's own check is what is under test.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::path path = dir.path() / "app.sock";
  vantrel_test::LogCapture log;
  Received received;
  auto server = si::Server::listen(path, [&](const si::Message& m) { received.add(m); });
  ASSERT_TRUE(server);
  ::chmod(path.c_str(), 0666);

  // The frame is built before the fork, which leaves the child only the change of user and the
  // socket calls.
  std::string frame = si::encode_frame(1542, si::hand_over_text("/tmp", {"/opt/app"}));
  // Only the calling thread goes on in the child. The server's thread stays in the parent and
  // answers from there.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Drop to "nobody" and try the hand-over: exit 0 when refused, 1 when confirmed.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    int fd = connect_to(path);
    // A separate exit code for a connection that could not be made keeps it from passing as a
    // refusal by the receiver.
    if (fd < 0) ::_exit(3);
    ::_exit(answer_to(fd, frame) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(received.size(), 0u);
  EXPECT_TRUE(log.contains("refused a hand-over from user 65534"));
}

TEST(RuntimeFolder, CreatedPrivateAndRefusedWhenOpenToOthers) {
  vantrel_test::TempDir dir;
  vantrel_test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  auto folder = si::runtime_folder();
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(*folder, dir.path() / "vantrel_iphone");
  EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(si::socket_path("com.vantrel.iphone-sic"), dir.path() / "vantrel_iphone" / "com.vantrel.iphone-sic.sock");

  // An existing folder with wrong permissions is refused and not put right.
  fs::permissions(*folder, fs::perms::owner_all | fs::perms::others_all);
  EXPECT_FALSE(si::runtime_folder());
  fs::remove(*folder);
  fs::create_directory(dir.path() / "elsewhere");
  fs::permissions(dir.path() / "elsewhere", fs::perms::owner_all);
  // The target of the link is private and would pass by itself, so it is the link that is refused.
  fs::create_directory_symlink(dir.path() / "elsewhere", *folder);
  EXPECT_FALSE(si::runtime_folder());
}

TEST(SecondStart, ForwardsWorkingDirectoryAndArguments) {
  vantrel_test::TempDir dir;
  vantrel_test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  EXPECT_FALSE(utils::forward_to_running_instance());

  // The promise is declared before the server and so outlives it. It can be set once, which fits
  // the single hand-over below.
  std::promise<std::pair<std::vector<std::string>, std::string>> got;
  auto server = utils::listen_for_second_instance(
      [&](std::vector<std::string> args, std::string cwd) { got.set_value({std::move(args), std::move(cwd)}); });
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_TRUE(utils::forward_to_running_instance());
  // Waits until the handler has stored its values, whichever thread it runs on.
  auto [args, cwd] = got.get_future().get();
  EXPECT_EQ(cwd, fs::current_path().string());
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("test_single_instance"), std::string::npos);
}
