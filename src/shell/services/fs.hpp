#pragma once
// The shell's file-system service ("plugin:fs|…").
//
// Where: a path must be absolute and lie inside one of the program's folders (cache, data,
// document, download, resource, the data directory) or be a path the user picked in a file
// dialog during this run, both as written and with its links followed; the permission table's
// scopes (their deny entries, the command scopes) apply on top. Anything else is refused with
// "forbidden path: <path>".
//
// Whole-file writes (write_file, write_text_file, copy_file) go to a temporary file beside the
// target that then replaces it, so a failed or interrupted write leaves the old file whole.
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
#include "shell/services/folders.hpp"
#include "shell/services/resources.hpp"

namespace vantrel_iphone_lib::shell::services {

class FsModule : public PluginModule {
 public:
  FsModule(Folders folders, std::shared_ptr<PickedPaths> picked,
           std::shared_ptr<ResourceTable> resources);
  std::string name() const override { return "fs"; }
  void call(PluginCall call) override;

  // The path as the service would use it, or the refusal "forbidden path: <path>".
  Result<std::filesystem::path> allowed(const PluginCall& call, const std::string& path) const;

 private:
  Folders folders_;
  std::shared_ptr<PickedPaths> picked_;
  std::shared_ptr<ResourceTable> resources_;
};

}  // namespace vantrel_iphone_lib::shell::services
