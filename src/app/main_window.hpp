#pragma once
// The running window shell: the main window built from the first window record of the
// application context, the tray icon with "显示" and "退出", the window events routed to
// on_window_event, and the program's background tasks. GTK thread only.
//
//   auto app = std::make_shared<ShellApp>(core, WindowFace::create(core, options));
//   if (auto ready = setup_app(*app); !ready) ...the shell could not start...
//   gtk_main();                 // until the tray's "quit"
//   app->close();
//   return app->exit_code();

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/tray.hpp"
#include "app/window_events.hpp"
#include "shell/app_handle.hpp"
#include "shell/core.hpp"
#include "shell/window_face.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::app {

inline constexpr const char* kWindowIconFile = "./icon.ico";

class GtkAppWindow;

class ShellApp : public Application {
 public:
  ShellApp(std::shared_ptr<shell::ShellCore> core, std::unique_ptr<shell::WindowFace> face);
  ~ShellApp() override;
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  AppWindow* get_window(std::string_view label) override;
  // Ends the GTK main loop with the code.
  void exit(int code) override;
  int exit_code() const { return exit_code_; }

  // The face's window of the label; null when there is none or the shell has closed.
  GtkWindow* native_window(const std::string& label) const;

  shell::ShellCore& core() { return *core_; }
  shell::WindowFace& face() { return *face_; }

  // Routes the events of a window the face built to on_window_event.
  AppWindow& adopt_window(const std::string& label, GtkWindow* window);
  void set_tray(std::unique_ptr<Tray> tray) { tray_ = std::move(tray); }

  // Takes the tray down and destroys the windows; waits a little for the helper's end that the
  // destroyed windows started.
  void close();

 private:
  friend class GtkAppWindow;
  std::shared_ptr<shell::ShellCore> core_;
  std::unique_ptr<shell::WindowFace> face_;
  std::unique_ptr<Tray> tray_;
  std::map<std::string, std::unique_ptr<GtkAppWindow>, std::less<>> windows_;
  std::vector<runtime::TaskHandle> destroy_tasks_;
  int exit_code_ = 0;
};

// The setup hook: the main window, its icon, the tray, then the background tasks. An error
// (window or tray that cannot be made) means the shell could not start.
Result<void> setup_app(ShellApp& app);

// The program's background tasks, started once the shell runs: the event store takes the
// application handle, then the client center starts (the page's WebSocket server on the listener
// start-up kept, the helper watchdog and the device reconciliation). Only pages of
// `page_origins` (and clients that are not browser pages) may open the WebSocket.
void start_background_tasks(shell::AppHandle handle, std::vector<std::string> page_origins);

}  // namespace vantrel_iphone_lib::app
