#pragma once
// The fixed record the shell starts with: the product's identity, the main window, where the
// page comes from, what of the shell the page sees, and the default icon.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_iphone_lib::context {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // an embedded asset
  std::string title = "加载中..";
  double width = 1100;
  double height = 900;
  std::optional<double> min_width = 1100;
  std::optional<double> min_height = 900;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;  // no position: the system places the window
  std::optional<double> y;
  bool center = false;
  bool create = false;  // the setup hook builds it, not the shell at start
  bool maximized = true;
  bool drag_drop_enabled = false;  // dropped files reach the page as HTML drag-and-drop events
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool link_previews = true;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool https_scheme = false;
  bool javascript_disabled = false;
};

// An image as raw RGBA pixels, 4 bytes a pixel, rows top to bottom.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
  std::string text() const;
};

// The program's version: what the page reads, what the services are told (`client_version`,
// `cur_version`) and what the build writes into the executable's file version (with build 0).
inline constexpr std::string_view kClientVersion = "3.5.59";

constexpr Version parse_version(std::string_view text) {
  Version v;
  unsigned* parts[3] = {&v.major, &v.minor, &v.patch};
  std::size_t part = 0;
  for (char c : text) {
    if (c == '.') {
      ++part;
    } else if (part < 3) {
      *parts[part] = *parts[part] * 10 + static_cast<unsigned>(c - '0');
    }
  }
  return v;
}
inline constexpr Version kVersion = parse_version(kClientVersion);

struct AppSettings {
  std::string product_name = "vantrel_iphone";
  Version version = kVersion;
  std::string identifier = "com.vantrel.iphone";
  std::string package_name = "vantrel_iphone";
  std::vector<WindowConfig> windows{WindowConfig{}};
  // Where development builds load the page from instead of the embedded assets.
  std::string dev_url = "http://localhost:8080";
  bool freeze_prototype = false;
  std::optional<std::string> csp;  // none: no policy header, documents sent unchanged
  // What the shell module's "open" accepts.
  std::string shell_open_pattern = ".+";
  Icon default_icon;
};

// The application's settings with the 32×32 product icon.
AppSettings app_settings();

// The 32×32 product icon as raw pixels (4,096 bytes).
Icon product_icon();

}  // namespace vantrel_iphone_lib::context
