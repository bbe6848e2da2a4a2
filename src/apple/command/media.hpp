#pragma once
// Photos and videos into a phone's album, and its screen lock, through the phone's agent. An
// unknown phone gets the answer at once, without a request.
//
//   push_photo    serial, path → null (an upload failure goes to the standard output)
//   push_video    serial, path → null
//   lock_screen   serial, lock → null (lock 1 locks, any other value unlocks)
//   screen_locked serial       → true or false (false also when the query failed)

#include <boost/asio/awaitable.hpp>

#include "shell/invoke.hpp"

namespace vantrel_iphone_lib::apple::command {

boost::asio::awaitable<void> on_push_photo(shell::Invoke call);
boost::asio::awaitable<void> on_push_video(shell::Invoke call);
boost::asio::awaitable<void> on_lock_screen(shell::Invoke call);
boost::asio::awaitable<void> on_screen_locked(shell::Invoke call);

}  // namespace vantrel_iphone_lib::apple::command
