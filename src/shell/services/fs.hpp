#pragma once
// The shell's file-system service ("plugin:fs|…").
//
// Where: what PagePaths allows (the program's folders and what the user picked, as written and
// through every link; inside the program's own folder writes only into "backupData"), with the
// permission table's scopes (their deny entries, the command scopes) on top. Anything else is
// refused with "forbidden path: <path>". What is opened is the path as checked, with no link
// followed on the way. No call creates, replaces, renames or removes a program file (an execute
// bit, an ELF image, an ".exe" name), nor writes the start of an ELF image into a file.
//
// Whole-file writes (write_file, write_text_file, copy_file) go to a temporary file beside the
// target that then replaces it, so a failed or interrupted write leaves the old file whole.
// read_dir reports a link as a link (isSymlink), not as what it leads to.
//
//   exists {path} → boolean              mkdir {path, options?: {recursive}} → null
//   read_dir {path} → [{name, isDirectory, isFile, isSymlink}] (sorted by name)
//   read_text_file {path} → text         read_file {path} → [bytes]
//   write_text_file {path, data: text, options?: {append, create}} → null
//   write_file {path, data: [bytes] or text, options?: {append, create}} → null
//   remove {path, options?: {recursive}} → null
//   rename {oldPath, newPath} → null     copy_file {fromPath, toPath} → null
//   create {path} → rid (the file, new and empty, open for writing)
//   open {path, options?: {read, write, append, truncate, create, createNew}} → rid
//   write {rid, data: [bytes] or text} → bytes written
//   read_text_file_lines {path} → rid    read_text_file_lines_next {rid} → {lines: [..], done}
// A rid is closed with "plugin:resources|close {rid}" (a line reader also when it is done).

#include <memory>

#include "shell/core.hpp"
#include "shell/services/page_paths.hpp"
#include "shell/services/resources.hpp"

namespace vantrel_iphone_lib::shell::services {

class FsModule : public PluginModule {
 public:
  FsModule(std::shared_ptr<const PagePaths> paths, std::shared_ptr<ResourceTable> resources);
  std::string name() const override { return "fs"; }
  void call(PluginCall call) override;

 private:
  // The path checked against the call's scopes and the page's folders, or the refusal.
  Result<PagePath> reach(const PluginCall& call, const std::string& path, Access access,
                         LastLink last = LastLink::follow) const;

  std::shared_ptr<const PagePaths> paths_;
  std::shared_ptr<ResourceTable> resources_;
};

}  // namespace vantrel_iphone_lib::shell::services
