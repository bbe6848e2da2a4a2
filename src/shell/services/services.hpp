#pragma once
// Every service module of the shell, added to a core in one call.
//
//   auto services = shell::services::add_services(core);
//   // with the window face, once it has built its windows (on the GTK thread):
//   services.windows->bind([&face](const std::string& label) { return face.window(label); });
//
// Modules: sql, fs, resources, path, dialog, clipboard-manager, global-shortcut, opener, shell,
// app, window, event; the granted commands of image, menu, tray and webview answer
// "unsupported".

#include <memory>
#include <optional>

#include "shell/core.hpp"
#include "shell/services/dialog.hpp"
#include "shell/services/folders.hpp"
#include "shell/services/native_windows.hpp"
#include "shell/services/opener.hpp"

namespace vantrel_iphone_lib::shell::services {

struct ServicesOptions {
  // The folders the path and file-system services use; default: this user's.
  std::optional<Folders> folders;
  // How addresses and files are opened; default: the desktop's handler.
  Launcher launcher;
};

// What the program (or a test) keeps to wire the services to the rest.
struct Services {
  std::shared_ptr<NativeWindows> windows;        // bind the window face's windows here
  std::shared_ptr<DialogAnswers> dialog_answers; // answers given in advance
  std::shared_ptr<PickedPaths> picked;           // paths chosen in file dialogs
};

Services add_services(const std::shared_ptr<ShellCore>& core, ServicesOptions options = {});

}  // namespace vantrel_iphone_lib::shell::services
