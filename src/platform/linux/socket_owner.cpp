// Socket owners on Linux: the kernel's socket diagnostics (one exact lookup of a connection),
// with /proc/net/tcp and tcp6 where those are not there.
#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "platform/process.hpp"

namespace vantrel_iphone_lib::platform {

namespace {

// One end of a TCP connection: family, the address's bytes as the kernel keeps them, the port.
struct End {
  int family = AF_INET;
  // IPv4 uses the first 4 bytes and IPv6 all 16, in network order; the rest stays zero.
  std::array<std::uint8_t, 16> address{};
  // Host byte order; diag_lookup() converts it back for the kernel.
  std::uint16_t port = 0;

  std::string text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, address.data(), buffer, sizeof buffer);
    // The brackets keep the port apart from the colons of an IPv6 address, as in [::1]:8080.
    return family == AF_INET6 ? fmt::format("[{}]:{}", buffer, port) : fmt::format("{}:{}", buffer, port);
  }
  bool loopback() const {
    if (family == AF_INET) return address[0] == 127;
    static const std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (address == one) return true;
    // An IPv4 address seen through an IPv6 socket (::ffff:127.x.y.z).
    static const std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(mapped.begin(), mapped.end(), address.begin()) && address[12] == 127;
  }
};

// Any family other than IPv4 and IPv6, such as a Unix socket, gives nullopt.
std::optional<End> end_of(const sockaddr_storage& s) {
  End e;
  if (s.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    e.family = AF_INET;
    std::memcpy(e.address.data(), &in.sin_addr, 4);
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (s.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    e.family = AF_INET6;
    std::memcpy(e.address.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

// The kernel's exact lookup of the socket whose own end is `self` and whose other end is `other`.
std::optional<uid_t> diag_lookup(const End& self, const End& other) {
  // An empty result covers every failure from here on, which lets the caller turn to the /proc
  // tables.
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  // The kernel reads the request straight after the header, so the two structs are sent as one
  // block and the length counts both.
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  auto& r = message.request;
  r.sdiag_family = static_cast<std::uint8_t>(self.family);
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;
  r.id.idiag_sport = htons(self.port);
  r.id.idiag_dport = htons(other.port);
  const std::size_t size = self.family == AF_INET ? 4 : 16;
  std::memcpy(r.id.idiag_src, self.address.data(), size);
  std::memcpy(r.id.idiag_dst, other.address.data(), size);
  // Says that no socket cookie is known, so that addresses and ports alone select the socket.
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> owner;
  // One second at most for the answer, so that recv cannot hang the caller.
  timeval limit{1, 0};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n = ::recv(nl, buffer, sizeof buffer, 0);
    auto* header = reinterpret_cast<nlmsghdr*>(buffer);
    // A failed lookup is answered with an error message of another type, which must not be read as
    // an inet_diag_msg. The length test makes sure that the uid lies within what was received.
    if (n > 0 && NLMSG_OK(header, static_cast<unsigned>(n)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
      owner = static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
  }
  ::close(nl);
  return owner;
}

// One row of a /proc table. The ends stay in the table's hexadecimal text, address:port.
struct ProcSocket {
  std::string local;
  std::string remote;
  unsigned state = 0;
  uid_t uid = 0;
};

// Calls take for each row that parses and returns false only if the table cannot be opened, so an
// empty table still counts as read.
template <class Take>
bool each_proc_socket(const char* table, Take take) {
  std::ifstream in(table);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    ProcSocket s;
    // The uid is the eighth column, so the ones before it have to be read even where they are not
    // used.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> s.uid)) continue;
    s.local = local;
    s.remote = remote;
    s.state = static_cast<unsigned>(std::stoul(state, nullptr, 16));
    take(s);
  }
  return true;
}

}  // namespace

// Finds the user behind the other end of a connection on this machine. An empty optional means
// that the peer is not on a loopback address; an error means that the owner could not be
// determined.
Result<std::optional<uid_t>> local_peer_owner(int fd) {
  sockaddr_storage self_address{}, peer_address{};
  socklen_t self_size = sizeof self_address, peer_size = sizeof peer_address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self_address), &self_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer_address), &peer_size) != 0)
    return fail(os_error_text(errno));
  auto self = end_of(self_address), peer = end_of(peer_address);
  if (!self || !peer) return fail("not a TCP connection");
  if (!peer->loopback()) return std::optional<uid_t>();
  // The listener that takes connections to the peer's address tells the user: a connection the
  // other side has not accepted yet has no owner of its own (the kernel reports root for it).
  End any;
  // With address and port left at zero, the lookup matches no established connection and comes
  // down to the listener. The peer is passed as the socket's own end because the other side's
  // socket is wanted.
  any.family = peer->family;
  if (auto uid = diag_lookup(*peer, any)) return uid;
  // The tables are searched by port alone, so several listeners on different addresses can turn
  // up.
  auto owners = listener_owners(peer->port);
  if (owners && !owners->empty()) {
    // A foreign user is preferred, so that doubt does not pass as the own user: with uids 1000 and
    // 1001 found and 1000 running this, the answer is 1001.
    for (uid_t uid : *owners)
      if (uid != ::geteuid()) return std::optional<uid_t>(uid);
    return std::optional<uid_t>(owners->front());
  }
  return failf("the owner of the connection's other end {} cannot be found", peer->text());
}

// Fails if the owner is another user or cannot be found. A peer outside loopback has no owner to
// compare and succeeds.
Result<void> peer_is_own_user(int fd) {
  auto owner = local_peer_owner(fd);
  if (!owner) return std::unexpected(owner.error());
  if (*owner && **owner != ::geteuid()) {
    // local_peer_owner() returns only the uid, so the address is fetched again for the message.
    sockaddr_storage peer_address{};
    socklen_t size = sizeof peer_address;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer_address), &size);
    auto peer = end_of(peer_address);
    return failf("{} is held by a process of another user (uid {}), not by this program's user",
                 peer ? peer->text() : std::string("the port"), **owner);
  }
  return {};
}

// Gives the uid of each listening socket on the port, with repeats. An empty list means that
// nobody listens, which is not an error.
Result<std::vector<uid_t>> listener_owners(std::uint16_t port) {
  constexpr unsigned kListen = 0x0A;
  // The tables show ports as four upper-case hex digits, so 8080 is searched as :1F90. The colon
  // keeps the match to the port field.
  const std::string suffix = fmt::format(":{:04X}", port);
  std::vector<uid_t> owners;
  bool any_table = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    any_table |= each_proc_socket(table, [&](const ProcSocket& s) {
      if (s.state == kListen && s.local.ends_with(suffix)) owners.push_back(s.uid);
    });
  // One readable table is enough, since tcp6 is absent where IPv6 is turned off.
  if (!any_table) return fail("the system's table of TCP sockets cannot be read");
  return owners;
}

}  // namespace vantrel_iphone_lib::platform
