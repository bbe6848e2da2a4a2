#pragma once
// Pauses and clocks of the device link, injectable so that tests run fast and deterministic.
//
//   apple::Sleeper pause = apple::real_sleep;          // or a test's recorder
//   co_await pause(std::chrono::milliseconds(20));

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vantrel_iphone_lib::apple {

using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Waits on a steady timer of the calling task's executor (cancellable like any wait).
boost::asio::awaitable<void> real_sleep(std::chrono::milliseconds duration);

inline std::chrono::steady_clock::time_point real_now() { return std::chrono::steady_clock::now(); }

// The longest pause an event may ask for (the page's and a replayed list's `delay`). A longer one
// is waited as this: a timer cannot run past the clock's range, and a delay read as a signed
// count would turn negative and run the event at once.
inline constexpr std::chrono::milliseconds kLongestDelay = std::chrono::hours(24 * 365);
inline std::chrono::milliseconds event_delay(std::uint64_t milliseconds) {
  return std::chrono::milliseconds(std::min<std::uint64_t>(milliseconds, static_cast<std::uint64_t>(kLongestDelay.count())));
}

// The usual debug text of a duration: "1.5s", "12.25ms", "80µs", "300ns" (no trailing zeros).
std::string duration_debug(std::chrono::nanoseconds duration);

}  // namespace vantrel_iphone_lib::apple
