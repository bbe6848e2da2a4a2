#pragma once
// What the program does with its main window and tray: a close request sends the main window to
// the tray (minimized and off the taskbar), the focus or the tray brings it back as it was
// (maximized again when it was), a second start of the program brings it to the front, the tray
// item "quit" ends the program, and a destroyed window ends the device helper program.
//
// The handlers work on the abstract window below, so that the shell (GTK here) only forwards its
// signals:
//
//   WindowEvent event{WindowEvent::Kind::close_requested};
//   on_window_event(window, event);
//   return event.prevent_close;   // the main window stays

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "utils/runtime.hpp"

namespace vantrel_iphone_lib::app {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kTrayShow = "show";
inline constexpr std::string_view kTrayQuit = "quit";

// True while the main window is minimized and off the taskbar after a close request.
extern std::atomic<bool> WINDOW_HIDDEN_TO_TRAY;
// Whether the main window was maximized when that close request came.
extern std::atomic<bool> WINDOW_WAS_MAXIMIZED;

// One window of the program. Every operation may fail silently; the handlers ignore failures.
class AppWindow {
 public:
  virtual ~AppWindow() = default;
  virtual std::string label() const = 0;
  virtual bool is_maximized() = 0;
  virtual void set_skip_taskbar(bool skip) = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void maximize() = 0;
  // Keyboard focus inside the window (to its page).
  virtual void set_focus() = 0;
  // Raises the window and makes it the active one.
  virtual void set_foreground() = 0;
  // Asks the desktop to draw the user's attention to the window (informational: it lasts until
  // the window is focused).
  virtual void request_user_attention() = 0;
};

// The running program as the tray and second-start handlers see it.
class Application {
 public:
  virtual ~Application() = default;
  // Null when there is no window with the label.
  virtual AppWindow* get_window(std::string_view label) = 0;
  // Ends the event loop; the process then ends with `code`.
  virtual void exit(int code) = 0;
};

struct WindowEvent {
  enum class Kind { close_requested, focus_changed, destroyed, other };
  Kind kind = Kind::other;
  bool focused = false;        // focus_changed: gained (true) or lost
  bool prevent_close = false;  // set by on_window_event for a close request it stops
  runtime::TaskHandle task;    // destroyed: the background task that ends the helper
};

enum class TrayIconEvent { left_click_up, left_double_click, other };

void on_window_event(AppWindow& window, WindowEvent& event);
void show_main_window(Application& app);
void on_tray_menu_event(Application& app, std::string_view id);
void on_tray_icon_event(Application& app, TrayIconEvent event);
// The running instance's side of a second start; the arguments and directory are not used.
void on_second_instance(Application& app, const std::vector<std::string>& args,
                        const std::string& working_directory);

}  // namespace vantrel_iphone_lib::app
