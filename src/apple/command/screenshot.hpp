#pragma once
// Screenshots and reboot. The helper takes the screenshot (plain or "_TUNNEL" line by the phone's
// version class) and writes it on the PC; the album push then uploads that file through the
// phone's agent. Album screenshots stay in the "screenshot" folder of the data directory.
//
//   screenshot       serial, outFile → null (the helper writes outFile)
//   screenshot_push  serial          → null, once the push has ended
//   reboot           serial          → null
//
//   co_await command::push_screenshot_to_album(serial);   // also the Open API's screenshot action

#include <string>

#include <boost/asio/awaitable.hpp>

#include "shell/invoke.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::apple::command {

// "<data directory>/screenshot", created with its parents when missing (a failure to create it
// is dropped: the helper's save then reports it).
Result<std::string> screenshot_folder();

// Saves a screenshot of the phone as "<screenshot folder>/<random UUID>.png" and pushes it into
// the phone's album. Never fails to its caller: failures are logged, an upload failure goes to
// the standard output; a phone not in the device store gets the file and no push.
boost::asio::awaitable<void> push_screenshot_to_album(std::string serial);

boost::asio::awaitable<void> on_screenshot(shell::Invoke call);
boost::asio::awaitable<void> on_screenshot_push(shell::Invoke call);
boost::asio::awaitable<void> on_reboot(shell::Invoke call);

}  // namespace vantrel_iphone_lib::apple::command
