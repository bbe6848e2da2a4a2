#pragma once
// The shell's path service ("plugin:path|…") on this system's folders.
//
//   resolve_directory {directory: "Cache"|"Data"|"Document"|"Download"|"Resource"|…, path?}
//                                          → the folder (joined with `path`)
//   join {paths: [..]}   → the parts joined and normalised (an absolute part starts anew)
//   resolve {paths: [..]} → the same from the working folder: always absolute
//   normalize {path}     → "." and ".." folded, no trailing separator
//   basename {path, ext?} → the last part ("" for "/"), without `ext` when it ends so
//   dirname {path}       → the folder part ("." when there is none, "/" for "/")
//   extname {path}       → the extension without its dot ("" when there is none)
//   is_absolute {path}   → boolean

#include <memory>

#include "shell/core.hpp"
#include "shell/services/folders.hpp"

namespace vantrel_iphone_lib::shell::services {

class PathModule : public PluginModule {
 public:
  explicit PathModule(Folders folders) : folders_(std::move(folders)) {}
  std::string name() const override { return "path"; }
  void call(PluginCall call) override;

 private:
  Folders folders_;
};

}  // namespace vantrel_iphone_lib::shell::services
