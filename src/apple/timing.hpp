#pragma once
// Pauses and clocks of the device link, injectable so that tests run fast and deterministic.
//
//   apple::Sleeper pause = apple::real_sleep;          // or a test's recorder
//   co_await pause(std::chrono::milliseconds(20));

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace vantrel_iphone_lib::apple {

using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Waits on a steady timer of the calling task's executor (cancellable like any wait).
boost::asio::awaitable<void> real_sleep(std::chrono::milliseconds duration);

inline std::chrono::steady_clock::time_point real_now() { return std::chrono::steady_clock::now(); }

// The usual debug text of a duration: "1.5s", "12.25ms", "80µs", "300ns" (no trailing zeros).
std::string duration_debug(std::chrono::nanoseconds duration);

}  // namespace vantrel_iphone_lib::apple
