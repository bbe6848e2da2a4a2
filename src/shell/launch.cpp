/*
 * Turns environment variables into a face choice, then runs that face on the calling thread until
 * it ends. The browser path starts a server and sleeps until a signal arrives; the window path
 * builds the first configured window and stays in the GTK main loop. Failures to start are logged
 * and give exit code 1, a normal end gives 0.
 */
#include "shell/launch.hpp"

#include <gtk/gtk.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>

#include "shell/browser_face.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace vantrel_iphone_lib::shell {

namespace {
constexpr std::string_view kLog = "vantrel_iphone_lib::shell";
}

Result<FaceChoice> face_from_environment() {
  FaceChoice choice;
  const char* face = std::getenv("VANTREL_FACE");
  std::string_view kind = face ? face : "";
  if (kind == "browser") choice.kind = FaceChoice::Kind::Browser;
  else if (!kind.empty() && kind != "window")
    return failf("VANTREL_FACE must be \"window\" or \"browser\", not \"{}\"", kind);
  if (const char* port = std::getenv("VANTREL_BROWSER_PORT"); port && *port) {
    char* end = nullptr;
    long value = std::strtol(port, &end, 10);
    // Text left after the digits is refused, so "80x" fails, and so does "65536". An empty
    // variable never gets here and leaves the port at 0.
    if (*end || value < 0 || value > 65535)
      return failf("VANTREL_BROWSER_PORT is not a port number: {}", port);
    choice.port = static_cast<std::uint16_t>(value);
  }
  if (const char* dev = std::getenv("VANTREL_DEV_URL"); dev && *dev) choice.dev_url = dev;
  return choice;
}

int run_page(std::shared_ptr<ShellCore> core, const FaceChoice& choice,
             const std::filesystem::path& data_dir, const WindowSetup& setup,
             const BrowserReady& browser_ready) {
  if (choice.kind == FaceChoice::Kind::Browser) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // sigwait below needs both signals blocked, or their default action would end the process
    // before stop() runs. Blocking comes before the face starts because new threads inherit the
    // mask of the thread that creates them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    BrowserFaceOptions options;
    options.port = choice.port;
    // Pages of the development server may connect too (with the token).
    if (choice.dev_url) {
      std::string origin = *choice.dev_url;
      if (auto p = origin.find('/', origin.find("://") + 3); p != std::string::npos) origin.resize(p);
      options.extra_origins.push_back(origin);
    }
    auto face = BrowserFace::start(core, runtime::program().executor(), options);
    if (!face) {
      VLOG_ERROR(kLog, "{}", face.error());
      std::cerr << face.error().message << std::endl;
      return 1;
    }
    VLOG_INFO(kLog, "the page is at {}", (*face)->url());
    std::cout << "Open the page at " << (*face)->url() << std::endl;
    // Runs on this thread, so the wait for a signal starts only after it returns.
    if (browser_ready) browser_ready(**face);
    int signal = 0;
    sigwait(&stop, &signal);
    (*face)->stop();
    return 0;
  }

  const auto& windows = core->context().settings.windows;
  if (windows.empty()) {
    VLOG_ERROR("vantrel_iphone", "获取window窗体错误!");
    return 1;
  }
  WindowFaceOptions options;
  options.data_dir = data_dir;
  options.dev_url = choice.dev_url;
  auto face = WindowFace::create(core, options);
  auto window = face->build_window(windows.front());
  if (!window) {
    VLOG_ERROR(kLog, "the main window cannot be built: {}", window.error());
    return 1;
  }
  if (setup) {
    if (auto done = setup(*face, *window); !done) {
      VLOG_ERROR(kLog, "the main window's setup failed: {}", done.error());
      return 1;
    }
  } else {
    g_signal_connect(*window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                       gtk_main_quit();
                       // TRUE ends the handling of the event, so GTK does not go on to destroy the
                       // window itself.
                       return TRUE;
                     }),
                     nullptr);
  }
  gtk_main();
  return 0;
}

}  // namespace vantrel_iphone_lib::shell
