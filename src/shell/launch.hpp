#pragma once
// Shows the page through the face the environment asks for and runs until the program ends.
//
//   VANTREL_FACE=window (default)   the GTK window; VANTREL_DEV_URL loads the page from the
//                                   development server instead of the compiled-in assets
//   VANTREL_FACE=browser            the page on 127.0.0.1 for a web browser; VANTREL_BROWSER_PORT
//                                   picks the port (default: a free one); the address to open,
//                                   token included, is printed on standard output and logged;
//                                   with VANTREL_DEV_URL, pages of that server may connect too
//
//   auto choice = face_from_environment();
//   return run_page(core, choice, data_dir, [&](WindowFace& face, GtkWindow* main) { ... });

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/core.hpp"
#include "shell/window_face.hpp"

namespace vantrel_iphone_lib::shell {

struct FaceChoice {
  enum class Kind { Window, Browser };
  Kind kind = Kind::Window;
  std::uint16_t port = 0;               // browser face
  std::optional<std::string> dev_url;  // window face: page source; browser face: allowed origin
};

// Reads VANTREL_FACE, VANTREL_BROWSER_PORT and VANTREL_DEV_URL; fails on a value it cannot use.
Result<FaceChoice> face_from_environment();

// Called on the GTK thread once the main window is built (the window face only).
using WindowSetup = std::function<Result<>(WindowFace& face, GtkWindow* main_window)>;

class BrowserFace;
// Called once the browser face serves the page, before the program waits for its end signal.
using BrowserReady = std::function<void(const BrowserFace& face)>;

// Runs the chosen face with the first window record of the context until the program is asked to
// end (window face: the GTK main loop quits; browser face: SIGINT or SIGTERM). Returns the exit
// code. The window face needs gtk_init first; `setup` may replace the default close handling
// (without it, closing the main window ends the loop); `browser_ready` runs once the browser face
// serves the page.
int run_page(std::shared_ptr<ShellCore> core, const FaceChoice& choice,
             const std::filesystem::path& data_dir, const WindowSetup& setup = {},
             const BrowserReady& browser_ready = {});

}  // namespace vantrel_iphone_lib::shell
