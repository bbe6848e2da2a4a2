#pragma once
// The update's files: finding its programs, checking what it would install, and copying it over
// the installation so that either every file is replaced or none is.

#include <filesystem>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace updater {

using vantrel_iphone_lib::Error;
using vantrel_iphone_lib::Result;

// One entry of an update, relative to the update folder.
struct PlannedEntry {
  std::filesystem::path relative;
  bool is_folder = false;
};

// Accepts a relative name only when joining it to a folder stays inside that folder: no root,
// no "..". Returns the name.
Result<std::filesystem::path> checked_relative(const std::filesystem::path& relative);

// What the update folder installs: every folder and regular file below it, a folder before its
// contents, names in byte order. Refuses the whole update when it holds a symbolic link, a
// special file (device, pipe, socket) or a name that would climb out of the folder.
Result<std::vector<PlannedEntry>> plan_update(const std::filesystem::path& source);

// The file names (no folder part) of every program below the folder, links not followed,
// unreadable entries skipped; a name found in two folders comes twice. Fails only when the
// folder does not exist.
Result<std::vector<std::string>> find_exe_files_recursive(const std::filesystem::path& folder);

// Copies the source folder over the target folder. Each file goes to a temporary name in its
// target folder and is then renamed over the old one; the files it replaces are kept until the
// whole copy has succeeded and are put back, and every new file and folder removed, when any
// step fails. Files of the target that the source does not hold stay untouched. A source that
// is not a folder (or is missing) is success with nothing done.
Result<void> copy_directory_recursive(const std::filesystem::path& source,
                                      const std::filesystem::path& target);

}  // namespace updater
