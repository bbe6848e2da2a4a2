#pragma once
// The tray icon with its menu, on the GTK thread.
//
// On desktops with a status area it is a status notifier item on the session bus, with its menu
// offered over D-Bus; the desktop decides what its clicks do (a left click activates the item,
// which counts as a left click on the icon; the middle button activates the first menu item; the
// menu opens on a right click). Wherever no status area takes the item (no session bus, no
// watcher on it, or the watcher refuses it), an X11 tray icon stands in, whose left click, on
// release, and double click go to the icon handler, and whose right click opens the menu. The
// item follows the status area: it registers again when one appears later, and the X11 icon
// stands in while none is there. A session bus that cannot be reached is tried again from time
// to time; the program runs on meanwhile.
//
//   auto tray = Tray::create({.id = "com.vantrel.iphone", .icon = icon, .items = {{"show", "显示"}},
//                             .on_menu = [](std::string_view id) {...}, .on_icon = [](TrayIconEvent) {...}});

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/window_events.hpp"
#include "context/app_settings.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::app {

struct TrayOptions {
  struct Item {
    std::string id;
    std::string text;
  };
  std::string id;     // the item's identity on the desktop
  std::string title;  // its name, for the desktop's lists
  context::Icon icon;
  std::vector<Item> items;
  std::function<void(std::string_view id)> on_menu;
  std::function<void(TrayIconEvent event)> on_icon;
  // Where the icon's picture is written for the desktop to load (a folder of this user).
  std::filesystem::path icon_folder;
};

class Tray {
 public:
  // Fails when the icon is not a picture, or its file or the menu cannot be made. Whether a
  // desktop shows it is found out later, without blocking.
  static Result<std::unique_ptr<Tray>> create(TrayOptions options);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  struct State;

 private:
  explicit Tray(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vantrel_iphone_lib::app
