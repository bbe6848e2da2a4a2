/*
 * Suspends the calling coroutine on a timer, and writes durations in the largest unit that leaves
 * a whole part of at least 1, with integer arithmetic so that no digit is rounded.
 */
#include "apple/timing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace vantrel_iphone_lib::apple {

boost::asio::awaitable<void> real_sleep(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

std::string duration_debug(std::chrono::nanoseconds duration) {
  // A negative duration counts as zero and prints "0ns".
  auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, duration.count()));
  auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      // The padding keeps leading zeros: 1'050'000'000 ns has the fraction 050000000, which is
      // trimmed to "1.05s"; unpadded it would read "1.5s".
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + unit;
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

}  // namespace vantrel_iphone_lib::apple
