#pragma once
// Which user owns the process at the other end of a TCP connection on this machine, or behind a
// listening port. The program runs as root and talks to its device helper over loopback TCP: a
// process of another user that holds the helper's port must never be taken for the helper.
//
//   if (auto ours = platform::peer_is_own_user(socket.native_handle()); !ours) ...refuse...

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::platform {

// The uid of the process at the other end of the connected TCP socket `fd` when that end is on
// this machine (a loopback address): the user of the listener that takes connections there.
// Nothing for a peer elsewhere. An error when the system does not tell (the listener has gone,
// or neither the kernel's socket diagnostics nor /proc/net know it).
Result<std::optional<uid_t>> local_peer_owner(int fd);

// Refuses a connection whose peer on this machine belongs to another user than this process's
// effective one: "<address>:<port> is held by a process of another user (uid N), not by this
// program's user". A peer elsewhere passes.
Result<void> peer_is_own_user(int fd);

// The uids of the users listening on the TCP port on any local address (IPv4 and IPv6); empty
// when nothing listens.
Result<std::vector<uid_t>> listener_owners(std::uint16_t port);

}  // namespace vantrel_iphone_lib::platform
