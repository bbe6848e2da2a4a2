/*
 * Turns closing the main window into hiding it, and brings it back on focus, from the tray or when
 * a second instance starts. Two flags link these paths: the close handler sets them, and whichever
 * restoring path runs first takes them back.
 */
#include "app/window_events.hpp"

#include <boost/asio/awaitable.hpp>

#include "utils/runtime.hpp"
#include "utils/sys_util.hpp"

namespace vantrel_iphone_lib::app {

// True between a close request on the main window and its return.
std::atomic<bool> WINDOW_HIDDEN_TO_TRAY{false};
std::atomic<bool> WINDOW_WAS_MAXIMIZED{false};

namespace {

boost::asio::awaitable<void> end_helper() {
  utils::sys_util::kill_helper_process();
  co_return;
}

}  // namespace

void on_window_event(AppWindow& window, WindowEvent& event) {
  switch (event.kind) {
    case WindowEvent::Kind::close_requested: {
      if (window.label() != kMainWindowLabel) return;
      event.prevent_close = true;
      // Read before minimizing, while the window still has the state to be restored.
      WINDOW_WAS_MAXIMIZED.store(window.is_maximized());
      WINDOW_HIDDEN_TO_TRAY.store(true);
      window.set_skip_taskbar(true);
      window.minimize();
      return;
    }
    case WindowEvent::Kind::focus_changed: {
      if (!event.focused || window.label() != kMainWindowLabel) return;
      // Reads and clears in one step, so ordinary focus changes end here and the restore runs
      // once.
      if (!WINDOW_HIDDEN_TO_TRAY.exchange(false)) return;
      window.set_skip_taskbar(false);
      window.unminimize();
      window.show();
      if (WINDOW_WAS_MAXIMIZED.exchange(false)) window.maximize();
      window.set_focus();
      return;
    }
    case WindowEvent::Kind::destroyed:
      // Runs the stop as a task, which is left in the event.
      event.task = runtime::spawn(runtime::program().executor(), end_helper(),
                                  "end the device helper", "vantrel_iphone_lib");
      return;
    case WindowEvent::Kind::other:
      return;
  }
}

void show_main_window(Application& app) {
  AppWindow* window = app.get_window(kMainWindowLabel);
  if (!window) return;
  // Cleared first, so that a focus event caused by the calls below does not restore the window
  // again.
  WINDOW_HIDDEN_TO_TRAY.store(false);
  window->set_skip_taskbar(false);
  window->unminimize();
  window->show();
  if (WINDOW_WAS_MAXIMIZED.exchange(false)) window->maximize();
  window->set_focus();
  window->set_foreground();
}

void on_tray_menu_event(Application& app, std::string_view id) {
  if (id == kTrayShow) show_main_window(app);
  else if (id == kTrayQuit) app.exit(0);
}

void on_tray_icon_event(Application& app, TrayIconEvent event) {
  if (event == TrayIconEvent::left_click_up || event == TrayIconEvent::left_double_click)
    show_main_window(app);
}

void on_second_instance(Application& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
  if (AppWindow* window = app.get_window(kMainWindowLabel)) window->request_user_attention();
}

}  // namespace vantrel_iphone_lib::app
