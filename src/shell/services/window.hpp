#pragma once
// The shell's window commands ("plugin:window|…") on the calling page's own window.
//
// With the window face they act on the GTK window. Sizes and positions are answered in physical
// pixels ({width, height}, {x, y}) and taken in logical pixels; monitors are
// {name, size, position, scaleFactor, workArea: {size, position}}.
//
//   is_fullscreen / is_maximized / is_minimized / is_visible / is_focused / is_resizable /
//   is_decorated / is_closable / is_maximizable / is_minimizable / is_always_on_top /
//   is_enabled → boolean;  title → text;  theme → "light"|"dark";  scale_factor → number
//   inner_size / outer_size → {width, height};  inner_position / outer_position → {x, y}
//   current_monitor / primary_monitor → monitor or null;  available_monitors → [monitor]
//   monitor_from_point {x, y} → monitor or null;  cursor_position → {x, y}
//   get_all_windows → [label]
//   set_title {value: text};  set_fullscreen / set_resizable / set_decorations /
//   set_closable / set_maximizable / set_minimizable / set_always_on_top / set_skip_taskbar /
//   set_ignore_cursor_events {value: boolean};  set_size / set_min_size / set_max_size
//   {value: {width, height} or null};  set_position / set_cursor_position {value: {x, y}};
//   request_user_attention {value: null|"critical"|"informational"};  center, close (as the
//   user closing it), destroy, hide, show, set_focus, maximize, unmaximize, minimize,
//   unminimize, internal_toggle_maximize, start_dragging → null
//
// With the browser face the page's browser tab stands for the window: its state (title, full
// screen, maximized, …) is kept and answered as set; commands that need a native window answer
// "unsupported". Not offered on either face: create (the program shows one window),
// set_content_protected, set_cursor_grab, set_cursor_icon, set_cursor_visible (the page sets its
// cursor with CSS) and set_icon.

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "context/app_settings.hpp"
#include "shell/core.hpp"
#include "shell/services/native_windows.hpp"

namespace vantrel_iphone_lib::shell::services {

class WindowModule : public PluginModule {
 public:
  WindowModule(std::shared_ptr<NativeWindows> windows, std::vector<context::WindowConfig> configs);
  std::string name() const override { return "window"; }
  void call(PluginCall call) override;

  // The state kept for a page in a browser tab.
  struct TabState {
    std::string title;
    bool fullscreen = false, maximized = false, minimized = false, visible = true,
         focused = true, resizable = true, decorated = true, closable = true,
         maximizable = true, minimizable = true, always_on_top = false, enabled = true,
         skip_taskbar = false;
  };

 private:
  void call_in_tab(PluginCall& call);

  std::shared_ptr<NativeWindows> windows_;
  std::vector<context::WindowConfig> configs_;
  std::mutex mutex_;
  std::map<std::string, TabState> tabs_;
};

}  // namespace vantrel_iphone_lib::shell::services
