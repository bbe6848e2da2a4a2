#include "app/shell_run.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/main_window.hpp"
#include "shell/browser_face.hpp"
#include "shell/services/services.hpp"
#include "utils/log.hpp"
#include "utils/os_helpers.hpp"

namespace vantrel_iphone_lib::app {

namespace {

constexpr std::string_view kLog = "vantrel_iphone";

// The shell with the program's commands and the shell's service modules.
struct Shell {
  std::shared_ptr<shell::ShellCore> core;
  shell::services::Services services;
};

Shell make_shell(const ShellStart& start) {
  Shell made;
  made.core = shell::ShellCore::create(start.context);
  made.core->set_command_handler(invoke_handler);
  made.services = shell::services::add_services(made.core);
  return made;
}

// A running instance that took the single-instance service between this start's own check and
// now gets the hand-over, as it would have at the start.
struct SingleInstance {
  std::unique_ptr<platform::single_instance::Server> server;
  bool handed_over = false;
};

SingleInstance listen_single_instance(utils::SecondInstanceHandler handler) {
  SingleInstance result;
  auto server = utils::listen_for_second_instance(std::move(handler));
  if (server) {
    result.server = std::move(*server);
  } else if (utils::forward_to_running_instance()) {
    result.handed_over = true;
  } else {
    VLOG_ERROR(kLog, "second starts cannot be handed over to this instance: {}", server.error());
  }
  return result;
}

// Test runs of the browser face answer the shell's file dialogs in advance (the face shows no
// dialog and would answer every one as cancelled): VANTREL_DIALOG_ANSWERS holds a JSON list of
// answers, taken one per dialog in order. The window face never reads it.
void preset_dialog_answers(shell::services::DialogAnswers& answers) {
  const char* text = std::getenv("VANTREL_DIALOG_ANSWERS");
  if (!text || !*text) return;
  auto list = nlohmann::json::parse(text, nullptr, false);
  if (!list.is_array()) {
    VLOG_ERROR(kLog, "VANTREL_DIALOG_ANSWERS is not a JSON list; no dialog answers are set");
    return;
  }
  for (auto& answer : list) answers.push(std::move(answer));
}

Result<int> run_browser(const ShellStart& start) {
  auto made = make_shell(start);
  auto& core = made.core;
  preset_dialog_answers(*made.services.dialog_answers);
  auto single = listen_single_instance([](std::vector<std::string>, std::string) {
    VLOG_INFO(kLog, "a second start was handed over; the page is in the browser");
  });
  if (single.handed_over) return 0;
  // The client center lets the pages of the browser face connect, whose port is known only now.
  return shell::run_page(core, start.face, start.data_dir, {}, [&core](const shell::BrowserFace& face) {
    start_background_tasks(core->handle(), face.page_origins());
  });
}

Result<int> run_window(int& argc, char**& argv, const ShellStart& start) {
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    return failf("cannot open the display \"{}\"", display ? display : "");
  }
  if (auto engine = check_web_engine(); !engine) return std::unexpected(engine.error());

  auto [core, services] = make_shell(start);
  shell::WindowFaceOptions options;
  options.data_dir = start.data_dir;
  options.dev_url = start.face.dev_url;
  auto app = std::make_shared<ShellApp>(core, shell::WindowFace::create(core, options));
  // Dialogs and window commands act on the face's windows while they exist.
  services.windows->bind([weak = std::weak_ptr<ShellApp>(app)](const std::string& label) {
    auto app = weak.lock();
    return app ? app->native_window(label) : nullptr;
  });
  struct Unbind {
    shell::services::NativeWindows& windows;
    ~Unbind() { windows.unbind(); }
  } unbind{*services.windows};

  // Hand-overs arrive on the service's thread; the window is the GTK thread's.
  std::weak_ptr<ShellApp> weak = app;
  auto single = listen_single_instance([weak](std::vector<std::string> args, std::string cwd) {
    struct Call {
      std::weak_ptr<ShellApp> app;
      std::vector<std::string> args;
      std::string cwd;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* call = static_cast<Call*>(data);
          if (auto app = call->app.lock()) on_second_instance(*app, call->args, call->cwd);
          return G_SOURCE_REMOVE;
        },
        new Call{weak, std::move(args), std::move(cwd)},
        [](gpointer data) { delete static_cast<Call*>(data); });
  });
  if (single.handed_over) return 0;

  if (auto ready = setup_app(*app); !ready) return std::unexpected(ready.error());
  gtk_main();
  single.server.reset();
  services.windows->unbind();
  app->close();
  return app->exit_code();
}

}  // namespace

Result<int> run_shell(int& argc, char**& argv, const ShellStart& start) {
  if (start.face.kind == shell::FaceChoice::Kind::Browser) return run_browser(start);
  return run_window(argc, argv, start);
}

Result<void> check_web_engine() {
  constexpr const char* kPrograms[] = {"WebKitWebProcess", "WebKitNetworkProcess"};
  std::vector<std::filesystem::path> folders;
  if (const char* own = std::getenv("WEBKIT_EXEC_PATH"); own && *own) folders.emplace_back(own);
  // Beside the library the program runs with, or where distributions keep helper programs.
  Dl_info library{};
  if (void* symbol = dlsym(RTLD_DEFAULT, "webkit_web_view_new");
      symbol && dladdr(symbol, &library) && library.dli_fname)
    folders.push_back(std::filesystem::path(library.dli_fname).parent_path() / "webkit2gtk-4.1");
  folders.emplace_back("/usr/libexec/webkit2gtk-4.1");
  std::string looked;
  for (const auto& folder : folders) {
    bool complete = true;
    for (const char* program : kPrograms)
      complete = complete && ::access((folder / program).c_str(), X_OK) == 0;
    if (complete) return {};
    looked += (looked.empty() ? "" : ", ") + folder.string();
  }
  return failf("the web engine's programs are missing (looked in {})", looked);
}

}  // namespace vantrel_iphone_lib::app
