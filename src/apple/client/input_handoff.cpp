/*
 * Tries the phone's channel once and returns; an event it does not take goes to note_drop, which
 * counts it per serial under one mutex and logs the total when a warning is due.
 */
#include "apple/client/input_handoff.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

#include "apple/client/gesture.hpp"
#include "store/device_record.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::apple::client {

namespace {

struct DropCount {
  std::chrono::steady_clock::time_point last_warning{};
  std::uint64_t since_warning = 0;
};

struct Drops {
  std::mutex mutex;
  std::unordered_map<std::string, DropCount> by_serial;
};

// Allocated once and never freed, so a caller still running during static destruction finds a live
// map.
Drops& drops() {
  static auto* d = new Drops;
  return *d;
}

void note_drop(const std::string& serial, bool closed) {
  auto now = std::chrono::steady_clock::now();
  std::uint64_t dropped = 0;
  {
    auto& d = drops();
    std::lock_guard lock(d.mutex);
    auto& count = d.by_serial[serial];
    ++count.since_warning;
    // A default time_point means this serial has not warned yet, so its first drop is logged at
    // once. A drop 2 s after a warning only raises the count.
    if (count.last_warning != std::chrono::steady_clock::time_point{} &&
        now - count.last_warning < kDropWarningInterval)
      return;
    count.last_warning = now;
    dropped = std::exchange(count.since_warning, 0);
  }
  VLOG_WARN(kClientLogTarget, "设备：{}，输入事件被丢弃:{}, 数量:{}", serial,
            closed ? "input channel closed" : "input channel full", dropped);
}

}  // namespace

bool offer_input(const store::DeviceRecord& record, model::SharedKeyEvent event) {
  const auto& channel = record.input_sender;
  if (channel && channel->try_send(std::move(event))) return true;
  note_drop(record.serial, !channel || !channel->is_open());
  return false;
}

}  // namespace vantrel_iphone_lib::apple::client
