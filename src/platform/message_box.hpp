#pragma once
// Message boxes for fatal start-up errors and prompts. With a display, a modal GTK dialog
// without an owner window; without one, the text goes to standard error and the box counts as
// answered with its first button (OK), so the caller's flow is the same either way.
//
//   platform::show_message_box({.text = "系统关键配置不完整，请重新安装后再使用"});

#include <chrono>
#include <optional>
#include <string>

namespace vantrel_iphone_lib::platform {

enum class BoxIcon { error, warning };
enum class BoxButtons { ok, ok_cancel };
enum class BoxAnswer { ok, cancel };

struct MessageBox {
  std::string text{};
  std::string caption{};
  BoxIcon icon = BoxIcon::error;
  BoxButtons buttons = BoxButtons::ok;
  // Closes the box by itself after this long, answered as closed (cancel). For tests and
  // unattended runs; a user-facing box leaves it unset.
  std::optional<std::chrono::milliseconds> dismiss_after{};
};

// Whether a display is named in the environment (DISPLAY or WAYLAND_DISPLAY).
bool display_available();

// Shows the box and returns when it is closed. Safe from any thread: when the GTK main loop runs
// on another thread, the box is shown there and this call waits for it.
BoxAnswer show_message_box(const MessageBox& box);

}  // namespace vantrel_iphone_lib::platform
