#pragma once
// A process-wide settings record that any thread may read and replace: the device link's time
// limits, pauses and addresses, which tests shorten.
//
//   SettingsCell<Settings>& cell() { static SettingsCell<Settings> c; return c; }
//   Settings now = cell().get();
//   auto shared = cell().share();   // the current record itself, kept alive while held

#include <memory>
#include <mutex>
#include <utility>

namespace vantrel_iphone_lib::apple {

template <class T>
class SettingsCell {
 public:
  T get() const { return *share(); }
  // Without a copy of the record: a reader on a hot path (one agent request per key event of a
  // wall of phones) keeps what it read even if the record is replaced meanwhile.
  std::shared_ptr<const T> share() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex_);
    value_.swap(next);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_ = std::make_shared<const T>();
};

}  // namespace vantrel_iphone_lib::apple
