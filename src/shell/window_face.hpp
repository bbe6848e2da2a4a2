#pragma once
// The window face: the page in a GTK window with a WebKit web view. Everything here runs on the
// GTK thread (the main thread, after gtk_init); the core may be called from anywhere.
//
//   auto face = WindowFace::create(core, {.data_dir = data_dir});
//   GtkWindow* main = *face->build_window(core->context().settings.windows.front());
//   gtk_main();
//
// The page is served from the asset table under app://localhost (a secure, CORS-enabled scheme,
// so module scripts, workers, fetch and storage work as on the web); its calls come in through a
// script message handler with reply; replies and events go back on the GTK thread. The page
// cannot leave its origin: an outside link opens in the user's browser through the opener.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "context/app_settings.hpp"
#include "shell/core.hpp"
#include "utils/error.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace vantrel_iphone_lib::shell {

struct WindowFaceOptions {
  // The page's localStorage and IndexedDB live under <data_dir>/webview and outlive the program.
  std::filesystem::path data_dir;
  // Load the page from this development server ("http://localhost:8080") instead of the assets.
  std::optional<std::string> dev_url;
  // Opens an outside http(s) address in the user's browser. Default: the desktop's handler.
  std::function<Result<>(const std::string& url)> opener;
  // The web inspector (right click, "Inspect Element").
  bool developer_extras = false;
};

class WindowFace {
 public:
  static std::unique_ptr<WindowFace> create(std::shared_ptr<ShellCore> core,
                                            WindowFaceOptions options);
  ~WindowFace();
  WindowFace(const WindowFace&) = delete;
  WindowFace& operator=(const WindowFace&) = delete;

  // Builds a window from its record (size, minimum, maximized, title, …), with the default icon
  // of the settings, and loads its page. The window is shown when the record says visible.
  Result<GtkWindow*> build_window(const context::WindowConfig& config);

  // The window and web view of a label; null when there is none.
  GtkWindow* window(const std::string& label) const;
  WebKitWebView* webview(const std::string& label) const;

  // The page's origin: "app://localhost", or the development server's.
  const std::string& origin() const;

  // Writes a PNG of what the web view of `label` shows; `done` runs on the GTK thread.
  void save_snapshot(const std::string& label, std::filesystem::path png,
                     std::function<void(Result<>)> done);

  struct State;

 private:
  explicit WindowFace(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Opens an address with the desktop's default handler.
Result<> open_with_system(const std::string& url);

}  // namespace vantrel_iphone_lib::shell
