#pragma once
// A process-wide settings record that any thread may read and replace: the device link's time
// limits, pauses and addresses, which tests shorten.
//
//   Settings now = settings_cell_of<Settings>().get();
//   auto shared = settings_cell_of<Settings>().share();   // the current record, kept while held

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

// The process's one cell of a settings record type. It is never destroyed: threads outlive
// main() and read their settings until the very end (the page's WebSocket thread is stopped by
// an exit handler; a runtime that nobody stopped runs on while static objects are destroyed).
template <class T>
SettingsCell<T>& settings_cell_of() {
  static auto* const cell = new SettingsCell<T>;
  return *cell;
}

}  // namespace vantrel_iphone_lib::apple
