/*
 * Lets a second start of the program hand its working directory and arguments to the instance
 * already running, over a Unix socket in a folder private to the user. The sender connects, writes
 * one frame (tag, size, data) and waits for a one-byte acknowledgement. The server holds a lock
 * file for as long as it owns the socket and serves connections one after another on its own
 * thread. Its destructor wakes that thread through an eventfd and joins it before the socket file
 * is removed.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/process.hpp"
#include "utils/log.hpp"
#include "utils/unique_fd.hpp"

namespace vantrel_iphone_lib::platform::single_instance {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLog = "vantrel_iphone_lib::platform::single_instance";

using utils::Fd;

Result<sockaddr_un> unix_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The path needs room for its terminating null: with the 108 bytes Linux gives sun_path, 107
  // characters fit and 108 are refused.
  if (s.size() >= sizeof addr.sun_path) return failf("socket path too long: {}", s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// A deadline already passed gives 0, because poll takes a negative value as waiting forever. Data
// that is ready is still picked up then.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads exactly n bytes before the deadline; false on time-out, end of stream or error.
bool read_exact(int fd, char* out, std::size_t n, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    // The remaining time is worked out afresh in each round, so a peer that sends single bytes
    // cannot stretch the total wait.
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
    // process.
    ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// Lowest byte first, whatever the machine's own order: 0x00000102 goes out as 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  // The cast to unsigned char matters: a byte such as 0xFF would otherwise be sign-extended where
  // char is signed and overwrite the higher bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

Result<fs::path> runtime_folder() {
  fs::path folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // Only an absolute path to an existing folder is taken; otherwise a name under /tmp with the
  // user's id keeps users apart.
  if (runtime && runtime[0] == '/' && fs::is_directory(runtime, ec)) {
    folder = fs::path(runtime) / "vantrel_iphone";
  } else {
    folder = fmt::format("/tmp/vantrel_iphone-{}", ::geteuid());
  }
  // An existing entry is accepted for now, because the checks below decide whether it can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return failf("cannot create {}: {}", folder.string(), os_error_text(errno));
  struct stat st {};
  // lstat does not follow links, so a symbolic link under this name fails the folder test. The
  // mask 077 covers the group's and others' bits: mode 0700 passes, 0750 is refused.
  if (::lstat(folder.c_str(), &st) != 0) return failf("cannot read {}: {}", folder.string(), os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return failf("refusing {}: not a folder of this user closed to others", folder.string());
  return folder;
}

Result<fs::path> socket_path(std::string_view name) {
  auto folder = runtime_folder();
  if (!folder) return folder;
  return *folder / fmt::format("{}.sock", name);
}

// The frame is tag, data size, then data, so two bytes of data make a frame of ten. serve() reads
// the same layout.
std::string encode_frame(std::uint32_t tag, std::string_view data) {
  std::string out;
  out.reserve(8 + data.size());
  put_u32(out, tag);
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  out.append(data);
  return out;
}

// Folder /w with the arguments a and b becomes /w|a|b and a closing null byte.
// Message::working_directory() and Message::args() take this text apart again.
std::string hand_over_text(std::string_view working_directory, const std::vector<std::string>& args) {
  std::string text(working_directory);
  for (const auto& a : args) {
    text.push_back('|');
    text.append(a);
  }
  text.push_back('\0');
  return text;
}

std::string Message::working_directory() const {
  std::string_view text(data);
  if (text.ends_with('\0')) text.remove_suffix(1);
  // Without a bar, find gives npos and the whole text is the folder.
  return std::string(text.substr(0, text.find('|')));
}

std::vector<std::string> Message::args() const {
  std::string_view text(data);
  if (text.ends_with('\0')) text.remove_suffix(1);
  std::vector<std::string> out;
  auto bar = text.find('|');
  // No bar means no arguments, while a bar with nothing after it means one empty argument.
  // Likewise /w|a||b gives a, an empty string and b.
  if (bar == std::string_view::npos) return out;
  text.remove_prefix(bar + 1);
  for (;;) {
    auto next = text.find('|');
    out.emplace_back(text.substr(0, next));
    if (next == std::string_view::npos) break;
    text.remove_prefix(next + 1);
  }
  return out;
}

// True means that the other side acknowledged, false that no instance listens, so the caller can
// tell an absent instance from a failed hand-over. The time limit starts after the connection is
// made and also covers the handler's run, since the acknowledgement follows it.
Result<bool> send(const fs::path& socket, std::uint32_t tag, std::string_view data,
                  std::chrono::milliseconds timeout) {
  if (data.size() > kMaxData) return failf("hand-over data too long: {} bytes", data.size());
  auto addr = unix_address(socket);
  if (!addr) return std::unexpected(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return fail(os_error_text(errno));
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // A missing socket file gives ENOENT; one left behind by an instance that died gives
    // ECONNREFUSED.
    if (errno == ENOENT || errno == ECONNREFUSED) return false;  // nobody listens
    return fail(os_error_text(errno));
  }
  auto deadline = Clock::now() + timeout;
  char ack = 0;
  if (!write_all(fd.fd, encode_frame(tag, data), deadline) || !read_exact(fd.fd, &ack, 1, deadline))
    return fail("the running instance did not confirm the hand-over");
  return true;
}

class Server::Impl {
 public:
  fs::path path;
  Handler handler;
  Fd lock;
  Fd listener;
  // An eventfd whose only purpose is to end the poll in run().
  Fd wake;
  std::thread thread;

  void run() {
    for (;;) {
      pollfd fds[2] = {{listener.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
      // There is no time-out: the thread sleeps until a connection or the wake event comes.
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      // The wake event is looked at first, so a stop wins over a connection that is waiting as
      // well.
      if (rc < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      Fd peer(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.fd >= 0) serve(peer.fd);
    }
  }

  // Handles one connection on the server thread; the next one waits until this returns. A peer
  // turned away here gets no acknowledgement, so its send() fails.
  void serve(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user and process ids, so they do not depend on anything in
    // the frame.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
    if (cred.uid != ::geteuid()) {
      VLOG_WARN(kLog, "refused a hand-over from user {} (process {})", cred.uid, cred.pid);
      return;
    }
    auto deadline = Clock::now() + kPeerTimeout;
    char header[8];
    if (!read_exact(fd, header, sizeof header, deadline)) {
      VLOG_WARN(kLog, "dropped a hand-over without a complete frame (process {})", cred.pid);
      return;
    }
    Message message;
    message.tag = get_u32(header);
    std::uint32_t size = get_u32(header + 4);
    // The size comes from the peer and must be checked before the buffer is made that large.
    if (size > kMaxData) {
      VLOG_WARN(kLog, "refused a hand-over of {} bytes (process {})", size, cred.pid);
      return;
    }
    message.data.resize(size);
    if (!read_exact(fd, message.data.data(), size, deadline)) {
      VLOG_WARN(kLog, "dropped a hand-over without a complete frame (process {})", cred.pid);
      return;
    }
    message.peer_uid = cred.uid;
    message.peer_pid = cred.pid;
    // An exception that left the thread function would end the whole program. After a caught one
    // the sender still gets its acknowledgement, which thus confirms receipt and not success.
    try {
      handler(message);
    } catch (const std::exception& e) {
      VLOG_ERROR(kLog, "hand-over handler failed: {}", e.what());
    }
    // The handler may have used up the first deadline, so the reply gets a fresh one.
    write_all(fd, std::string_view("\x01", 1), Clock::now() + kPeerTimeout);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  std::uint64_t one = 1;
  // An eventfd takes writes of exactly eight bytes. The count stays readable until it is read, so
  // the wake is not lost if the thread is busy serving.
  [[maybe_unused]] auto n = ::write(impl_->wake.fd, &one, sizeof one);
  // After the join nobody uses impl_ any more. The socket file is removed while impl_ still holds
  // the lock, so a new instance cannot have put its own socket there yet.
  if (impl_->thread.joinable()) impl_->thread.join();
  ::unlink(impl_->path.c_str());
}

Result<std::unique_ptr<Server>> Server::listen(const fs::path& socket, Handler handler) {
  auto addr = unix_address(socket);
  if (!addr) return std::unexpected(addr.error());
  auto impl = std::make_unique<Impl>();
  impl->path = socket;
  impl->handler = std::move(handler);

  // The lock decides who owns the socket; a socket file left by an instance that died is stale
  // and replaced.
  fs::path lock_path = socket;
  lock_path += ".lock";
  impl->lock = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (impl->lock.fd < 0) return failf("cannot open {}: {}", lock_path.string(), os_error_text(errno));
  // LOCK_NB makes a second instance fail at once instead of waiting for the first to end.
  if (::flock(impl->lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail("another instance is running");
    return fail(os_error_text(errno));
  }
  // Only the lock holder may do this: without the lock it would cut a running instance off from
  // its senders. bind needs the name to be free.
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));

  impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl->listener.fd < 0) return fail(os_error_text(errno));
  if (::bind(impl->listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return failf("cannot bind {}: {}", socket.string(), os_error_text(errno));
  ::chmod(socket.c_str(), 0600);
  if (::listen(impl->listener.fd, 16) != 0) return fail(os_error_text(errno));
  impl->wake = Fd(::eventfd(0, EFD_CLOEXEC));
  if (impl->wake.fd < 0) return fail(os_error_text(errno));
  // The thread keeps a plain pointer, which stays valid because moving the unique_ptr does not
  // move the Impl. The thread starts last, so no error return above leaves one running.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace vantrel_iphone_lib::platform::single_instance
