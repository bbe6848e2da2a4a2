#pragma once
// The log of a server's failed accepts. A process out of descriptors fails every accept, and the
// accept loop tries again after a short pause, so one cause would fill the log many times a
// second: the first failure is logged at once, later ones at most once per interval with the
// number of failures since the last line, and the first accept that works again says how many
// failed in all.
//
//   AcceptErrorLog errors("HTTP server 127.0.0.1:8080");
//   if (ec) { errors.failed(ec.message()); pause; continue; }
//   errors.accepted();

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/log.hpp"

namespace vantrel_iphone_lib::net::detail {

inline constexpr std::string_view kAcceptLogTarget = "vantrel_iphone_lib::net";
inline constexpr std::chrono::seconds kAcceptErrorInterval{5};

class AcceptErrorLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AcceptErrorLog(std::string server, Clock::duration interval = kAcceptErrorInterval)
      : server_(std::move(server)), interval_(interval) {}

  void failed(std::string_view error) {
    auto now = Clock::now();
    ++failures_;
    ++unreported_;
    if (failures_ > 1 && now - last_report_ < interval_) return;
    if (unreported_ > 1)
      VLOG_ERROR(kAcceptLogTarget, "{}: accept failed: {} ({} failures since the last report)", server_, error,
                 unreported_);
    else
      VLOG_ERROR(kAcceptLogTarget, "{}: accept failed: {}", server_, error);
    last_report_ = now;
    unreported_ = 0;
  }

  void accepted() {
    if (failures_ == 0) return;
    VLOG_WARN(kAcceptLogTarget, "{}: accepting again after {} failed accepts", server_, failures_);
    failures_ = 0;
    unreported_ = 0;
  }

 private:
  std::string server_;
  Clock::duration interval_;
  Clock::time_point last_report_{};
  std::uint64_t failures_ = 0;    // since the last accept that worked
  std::uint64_t unreported_ = 0;  // since the last line
};

// The log of connections a full server turned away (closed in the queue's place, or closed while
// they still sent no request to make room): a flood would otherwise write a line per connection.
// The first is logged at once, later ones at most once per interval with their number.
class TurnedAwayLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TurnedAwayLog(std::string server, Clock::duration interval = kAcceptErrorInterval)
      : server_(std::move(server)), interval_(interval) {}

  void turned_away(std::string_view why) {
    auto now = Clock::now();
    ++unreported_;
    if (reported_once_ && now - last_report_ < interval_) return;
    VLOG_WARN(kAcceptLogTarget, "{}: full, {} connection(s) closed ({})", server_, unreported_, why);
    reported_once_ = true;
    last_report_ = now;
    unreported_ = 0;
  }

 private:
  std::string server_;
  Clock::duration interval_;
  Clock::time_point last_report_{};
  bool reported_once_ = false;
  std::uint64_t unreported_ = 0;
};

}  // namespace vantrel_iphone_lib::net::detail
