#include "shell/services/native_windows.hpp"

#include "shell/services/gtk_loop.hpp"

namespace vantrel_iphone_lib::shell::services {

void NativeWindows::bind(Lookup lookup) {
  std::lock_guard lock(mutex_);
  lookup_ = std::move(lookup);
}

void NativeWindows::unbind() {
  std::lock_guard lock(mutex_);
  lookup_ = nullptr;
}

bool NativeWindows::bound() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(lookup_);
}

Result<> NativeWindows::with_window(const std::string& label,
                                    std::function<void(GtkWindow*)> fn) const {
  if (!bound()) return fail("no native window is shown");
  return gtk_loop::post([this, label, fn = std::move(fn)] {
    Lookup lookup;
    {
      std::lock_guard lock(mutex_);
      lookup = lookup_;
    }
    fn(lookup ? lookup(label) : nullptr);
  });
}

}  // namespace vantrel_iphone_lib::shell::services
