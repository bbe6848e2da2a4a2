#pragma once
// Local ports for a phone's forwards. A picked port stays reserved, process-wide, until the phone
// goes offline, so that phones starting at the same moment never pick the same port: a port is
// only free to the operating system until the helper listens on it.
//
//   auto port = client_center::reserve_forward_port(serial);   // Result<uint16_t>
//   client_center::release_forward_ports(serial);               // the phone went offline

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::apple::client_center {

// True when a TCP listener can be opened on 127.0.0.1 and the port (with SO_REUSEADDR, so that
// connections in TIME_WAIT do not count); it is closed again at once.
bool is_loopback_port_free(std::uint16_t port);

// A random port from 1024 to 65535, outside the system's range for outgoing connections, that no
// phone holds and on which `can_listen` succeeds, at most 101 tries, reserved for `serial`; after
// that the error "无效ip".
Result<std::uint16_t> reserve_forward_port(const std::string& serial,
                                           const std::function<bool(std::uint16_t)>& can_listen = is_loopback_port_free);

// The system's range for outgoing connections ("/proc/sys/net/ipv4/ip_local_port_range"); an
// empty range (first > second) when it cannot be read.
std::pair<int, int> ephemeral_port_range();

// Gives back every port reserved for the serial.
void release_forward_ports(const std::string& serial);

// The ports reserved for the serial now, in the order they were reserved.
std::vector<std::uint16_t> reserved_forward_ports(const std::string& serial);

}  // namespace vantrel_iphone_lib::apple::client_center
