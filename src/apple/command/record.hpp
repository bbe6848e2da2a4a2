#pragma once
// Commands that read or change a phone's device record, or answer fixed values, without talking
// to the phone.
//
//   close_device         serials (","-separated) → null; each stored phone is marked closed
//   get_size             serial                  → "1170x2532" (pixels), "" for an unknown phone
//   switch_direction     serial, direction       → null; "vertical" is portrait, anything else landscape
//   get_ws_port          —                       → the client center's WebSocket port
//   get_device_mode      serial                  → 0
//   get_serial_ip        serial                  → ""
//   device_is_accessible serial                  → false

#include <boost/asio/awaitable.hpp>

#include "shell/invoke.hpp"

namespace vantrel_iphone_lib::apple::command {

boost::asio::awaitable<void> on_close_device(shell::Invoke call);
boost::asio::awaitable<void> on_get_size(shell::Invoke call);
boost::asio::awaitable<void> on_switch_direction(shell::Invoke call);
boost::asio::awaitable<void> on_get_ws_port(shell::Invoke call);
boost::asio::awaitable<void> on_get_device_mode(shell::Invoke call);
boost::asio::awaitable<void> on_get_serial_ip(shell::Invoke call);
boost::asio::awaitable<void> on_device_is_accessible(shell::Invoke call);

}  // namespace vantrel_iphone_lib::apple::command
