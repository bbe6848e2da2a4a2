#pragma once
// The tray icon with its menu, on the GTK thread.
//
// It is a status notifier item (libayatana-appindicator), which desktops with a status area show
// and which offers its menu over D-Bus; the desktop decides what its clicks do (the menu, mostly;
// the middle button activates the first item). Where no such area exists (a plain X11 desktop
// with a system tray), it becomes an X11 tray icon whose left click, on release, and double
// click go to the icon handler, and whose right click opens the menu.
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
  // Fails when the icon is not a picture, or its file or the menu cannot be made.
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
