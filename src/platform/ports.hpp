#pragma once
// TCP port tests on all IPv4 interfaces ("0.0.0.0").
//
// A port counts as in use only while something listens on it (or holds it bound): the test binds
// with SO_REUSEADDR, so the TIME_WAIT connections that a program leaves behind after closing its
// connections do not count.

#include <cstdint>
#include <functional>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::platform {

// True when a TCP listener can be opened on 0.0.0.0 and the port; it is closed again at once.
bool is_port_free(std::uint16_t port);

inline constexpr std::uint16_t kFirstPickedPort = 1024;
inline constexpr int kPickTries = 101;

// A random port from 1024 to 65535 on which `can_listen` succeeds, at most 101 tries; after
// that the error "无效ip".
Result<std::uint16_t> pick_free_port(const std::function<bool(std::uint16_t)>& can_listen = is_port_free);

}  // namespace vantrel_iphone_lib::platform
