#pragma once
// The page's native windows, for the modules that act on them (dialogs, window commands). The
// window face binds its windows once it has built them; with the browser face nothing is bound
// and the modules answer for a page shown in a web browser.
//
//   windows->bind([&face](const std::string& label) { return face.window(label); });

#include <functional>
#include <mutex>
#include <string>

#include "utils/error.hpp"

typedef struct _GtkWindow GtkWindow;

namespace vantrel_iphone_lib::shell::services {

class NativeWindows {
 public:
  // Finds a window by label; called on the GTK thread.
  using Lookup = std::function<GtkWindow*(const std::string& label)>;

  void bind(Lookup lookup);
  void unbind();
  bool bound() const;

  // Runs `fn` on the GTK thread with the window of that label, or nullptr when there is none.
  // Fails without running it when nothing is bound or GTK cannot be reached.
  Result<> with_window(const std::string& label, std::function<void(GtkWindow*)> fn) const;

 private:
  mutable std::mutex mutex_;
  Lookup lookup_;
};

}  // namespace vantrel_iphone_lib::shell::services
