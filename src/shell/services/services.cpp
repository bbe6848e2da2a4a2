#include "shell/services/services.hpp"

#include "shell/services/app_event.hpp"
#include "shell/services/clipboard.hpp"
#include "shell/services/common.hpp"
#include "shell/services/fs.hpp"
#include "shell/services/global_shortcut.hpp"
#include "shell/services/page_paths.hpp"
#include "shell/services/path.hpp"
#include "shell/services/resources.hpp"
#include "shell/services/sql.hpp"
#include "shell/services/window.hpp"

namespace vantrel_iphone_lib::shell::services {

Services add_services(const std::shared_ptr<ShellCore>& core, ServicesOptions options) {
  const auto& settings = core->context().settings;
  Folders folders = options.folders ? *options.folders : Folders::of_this_user(settings.identifier);
  Services s{std::make_shared<NativeWindows>(), std::make_shared<DialogAnswers>(),
             std::make_shared<PickedPaths>()};
  auto resources = std::make_shared<ResourceTable>();
  std::weak_ptr<EventEmitter> events = std::static_pointer_cast<EventEmitter>(core);
  std::vector<std::string> labels;
  for (const auto& w : settings.windows) labels.push_back(w.label);

  // What the page may reach on disk, the same for these services and the device commands.
  auto paths = std::make_shared<const PagePaths>(folders, s.picked);
  set_page_paths(paths);
  core->add_module(std::make_shared<SqlModule>([folders] { return folders.database_folder(); }));
  core->add_module(std::make_shared<FsModule>(paths, resources));
  core->add_module(std::make_shared<ResourcesModule>(resources));
  core->add_module(std::make_shared<PathModule>(folders));
  core->add_module(std::make_shared<DialogModule>(s.windows, s.picked, s.dialog_answers));
  core->add_module(std::make_shared<ClipboardModule>());
  core->add_module(std::make_shared<GlobalShortcutModule>(events));
  core->add_module(std::make_shared<OpenerModule>(options.launcher, paths));
  core->add_module(std::make_shared<ShellModule>(options.launcher));
  core->add_module(std::make_shared<AppModule>(settings));
  core->add_module(std::make_shared<WindowModule>(s.windows, settings.windows));
  core->add_module(std::make_shared<EventModule>(events, labels));
  core->add_module(std::make_shared<UnsupportedModule>("image", "(this shell offers the page no images)"));
  core->add_module(std::make_shared<UnsupportedModule>("menu", "(the program builds its own menus)"));
  core->add_module(std::make_shared<UnsupportedModule>("tray", "(the program builds its own tray icon)"));
  core->add_module(std::make_shared<UnsupportedModule>(
      "webview", "(this program shows one web view and opens no other)"));
  return s;
}

}  // namespace vantrel_iphone_lib::shell::services
