#pragma once
// Preparing one newly listed phone for live view and input: developer image, agent launch, the
// device record, two port forwards, the agent session, stream settings, the announcements to the
// page, and the phone's offline watcher and input task.
//
//   auto done = co_await client_center::start_iphone(serial, frames);   // Result<void>
//
// Success says nothing about whether the phone was set up: a phone already in the device store
// and a failed image import both end quietly. A failure after the record was stored has taken the
// phone offline again (forwards deleted, ports released) before it is answered.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "apple/client_center/frame.hpp"
#include "apple/timing.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::apple::client_center {

// Process-wide; tests shorten the session wait.
struct StartSettings {
  // How long the agent may take to open a session after its launch.
  std::chrono::milliseconds session_timeout{15000};
  // Pauses between session tries: the first, doubled after every failed try up to the last.
  std::chrono::milliseconds session_first_pause{50};
  std::chrono::milliseconds session_max_pause{500};
  Sleeper sleep = real_sleep;
};

StartSettings start_settings();
void set_start_settings(StartSettings settings);

// A phone's screen in points and its scale, by product type ("iPhone14,2" → 390 × 844 at 3).
struct ScreenSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t scale = 0;
  bool operator==(const ScreenSize&) const = default;
};
std::optional<ScreenSize> screen_size_of(std::string_view product_type);

boost::asio::awaitable<Result<void>> start_iphone(std::string serial, FrameSender frame_sender);

}  // namespace vantrel_iphone_lib::apple::client_center
