#pragma once
// A phone's file system as the helper's file lines see it: absolute paths, directories and files
// with their bytes held in memory.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace phone_sim {

class FileTree {
 public:
  FileTree();  // "/" with the usual media folders

  // "a//b/" → "/a/b"; "" and "/" → "/".
  static std::string normalise(std::string_view path);

  bool is_dir(std::string_view path) const;
  bool is_file(std::string_view path) const;
  // Entry names of a directory, directories ending in "/", in name order.
  vantrel_iphone_lib::Result<std::vector<std::string>> list(std::string_view path) const;
  vantrel_iphone_lib::Result<void> mkdir(std::string_view path);  // parents too; fine when it exists
  vantrel_iphone_lib::Result<void> remove(std::string_view path);  // a file, or a directory with all inside
  vantrel_iphone_lib::Result<std::string> read(std::string_view path) const;
  // Writes a file; the parent directory must exist. A directory as target takes the name `leaf`.
  vantrel_iphone_lib::Result<std::string> write(std::string_view path, std::string data, std::string_view leaf = {});

  // Replaces everything (a missing "/" and missing parents are added).
  void assign(const std::map<std::string, std::optional<std::string>>& entries);

  // Every path with its content (nothing for a directory), for snapshots.
  const std::map<std::string, std::optional<std::string>>& entries() const { return entries_; }

 private:
  std::map<std::string, std::optional<std::string>> entries_;  // nullopt: directory
};

}  // namespace phone_sim
