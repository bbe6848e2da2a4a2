#pragma once
// A process-wide settings record that any thread may read and replace: the device link's time
// limits, pauses and addresses, which tests shorten.
//
//   SettingsCell<Settings>& cell() { static SettingsCell<Settings> c; return c; }
//   Settings now = cell().get();

#include <mutex>
#include <utility>

namespace vantrel_iphone_lib::apple {

template <class T>
class SettingsCell {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace vantrel_iphone_lib::apple
