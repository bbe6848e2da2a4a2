#pragma once
// The shell's dialog service ("plugin:dialog|…"). With the window face: GTK file choosers and
// message dialogs over the calling window, which never block the main loop. Without a native
// window (the browser face) a dialog answers as cancelled. Answers set in advance (tests,
// unattended runs) are used in order instead of showing anything, on either face.
//
//   open {options?: {title, defaultPath, filters: [{name, extensions}], multiple, directory}}
//        → null (cancelled), a path, or with `multiple` a list of paths
//   save {options?: {title, defaultPath, filters}} → null or a path
//   message {message, title?, kind?: "info"|"warning"|"error", okLabel?} → null
//   ask {message, title?, kind?, okLabel?, cancelLabel?} → true for yes
//   confirm {message, title?, kind?, okLabel?, cancelLabel?} → true for OK
//
// What the user picks in open and save may then be used by the file-system service.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "shell/core.hpp"
#include "shell/services/folders.hpp"
#include "shell/services/native_windows.hpp"

namespace vantrel_iphone_lib::shell::services {

// Answers given in advance, taken one per dialog in the order they were set. An answer has the
// form of the command's result (null, a path, a list of paths, true or false).
class DialogAnswers {
 public:
  void push(nlohmann::json answer);
  std::optional<nlohmann::json> take();

 private:
  std::mutex mutex_;
  std::deque<nlohmann::json> answers_;
};

class DialogModule : public PluginModule {
 public:
  DialogModule(std::shared_ptr<NativeWindows> windows, std::shared_ptr<PickedPaths> picked,
               std::shared_ptr<DialogAnswers> answers);
  std::string name() const override { return "dialog"; }
  void call(PluginCall call) override;

 private:
  std::shared_ptr<NativeWindows> windows_;
  std::shared_ptr<PickedPaths> picked_;
  std::shared_ptr<DialogAnswers> answers_;
};

}  // namespace vantrel_iphone_lib::shell::services
