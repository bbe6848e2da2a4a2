#pragma once
// Opening addresses and files with the desktop's programs: the opener service
// ("plugin:opener|…") and the shell service ("plugin:shell|…").
//
//   opener open_url {url} → null; only addresses the opener scope allows (http, https, mailto,
//          tel), else "Not allowed to open url <url>"
//   opener reveal_item_in_dir {path} (or {paths: [..]}) → null; opens the folder that holds it.
//          Only items the file-system service may reach ("forbidden path: <path>" otherwise, the
//          same whether or not it exists)
//   shell open {path} → null; an http, https, mailto or tel address, or the absolute path of an
//          existing folder or of a file that is no program (no execute bit, no ELF image, no
//          ".exe"): a program the desktop would start is never opened. Else "Not allowed to open
//          <text>: <why>"
//   shell execute {program, args?} → always refused: no program is allowed to run
//
// Nothing is run through a command shell: the desktop's default handler is started directly.

#include <functional>
#include <string>

#include "shell/core.hpp"
#include "shell/services/page_paths.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::shell::services {

// Opens an address ("https://…", "mailto:…") or a path with the desktop's default handler.
using Launcher = std::function<Result<>(const std::string& target)>;

// The default launcher: GIO's handler for the address (a path becomes a file address).
Result<> open_with_desktop(const std::string& target);

class OpenerModule : public PluginModule {
 public:
  OpenerModule(Launcher launcher, std::shared_ptr<const PagePaths> paths)
      : launcher_(std::move(launcher)), paths_(std::move(paths)) {}
  std::string name() const override { return "opener"; }
  void call(PluginCall call) override;

 private:
  Launcher launcher_;
  std::shared_ptr<const PagePaths> paths_;
};

class ShellModule : public PluginModule {
 public:
  explicit ShellModule(Launcher launcher) : launcher_(std::move(launcher)) {}
  std::string name() const override { return "shell"; }
  void call(PluginCall call) override;

 private:
  Launcher launcher_;
};

}  // namespace vantrel_iphone_lib::shell::services
