#pragma once
// The helper watchdog: for the life of the program, every cycle it probes the device helper with
// a status line; when the connection is refused (nothing listens), it has the job store end the
// helper's job and, unless a helper process still exists, start the helper again and ask it to
// start its tunnel service; then every phone is closed, because its port forwards ended with the
// old helper, so that it is set up again. A helper that accepts but answers slowly or not at all
// is left alone.
//
//   runtime::spawn(ex, client_center::tethra_watchdog(), "tethra watchdog");
//
// A cycle that fails in any way is logged and the next cycle runs: the watchdog never dies.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apple/timing.hpp"

namespace vantrel_iphone_lib::apple::client_center {

inline constexpr const char* kLogTarget = "vantrel_iphone_lib::apple::client_center";

// Process-wide; the probe goes to the helper address of tethra::settings().
struct WatchdogSettings {
  std::chrono::milliseconds connect_timeout{7000};
  std::chrono::milliseconds io_timeout{2000};  // write, and each read, of the probe
  std::chrono::milliseconds pause{5000};       // after each cycle
  // After a restart, how long to wait for the new helper to listen before the tunnel line.
  std::chrono::milliseconds startup_wait{5000};
  std::string job_name = "tethra";
  std::string exe = "tethra.exe";             // started as "start", "--port=<helper port>", extra_args...
  std::vector<std::string> extra_args;
  std::string image_name = "tethra.exe";      // looked for in the process list
  Sleeper sleep = real_sleep;
};

WatchdogSettings watchdog_settings();
void set_watchdog_settings(WatchdogSettings settings);

// Never ends on its own (cancel its task to stop it).
boost::asio::awaitable<void> tethra_watchdog();

// One cycle without the pause: the probe and, after a refused connection, the restart.
boost::asio::awaitable<void> watchdog_cycle(WatchdogSettings settings);

// Waits, at most `limit`, until the helper at tethra::settings()'s address accepts connections:
// a freshly started one needs a moment. Each look is the probe's status line, never a connection
// that sends nothing (the helper reads one line per connection; an empty one is no line of its
// protocol). True once a look was accepted.
boost::asio::awaitable<bool> wait_until_helper_listens(std::chrono::milliseconds limit);

}  // namespace vantrel_iphone_lib::apple::client_center
