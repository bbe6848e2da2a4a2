#pragma once
// The user's and the program's folders as the path and file-system services know them, and the
// paths the user picked in file dialogs during this run.
//
//   auto folders = Folders::of_this_user("com.vantrel.iphone");
//   folders.base(BaseDir::Cache)          // ~/.cache (XDG_CACHE_HOME)
//   folders.program_folders()             // what the file-system service may reach

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/permissions.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::shell::services {

enum class BaseDir {
  Audio, Cache, Config, Data, LocalData, Desktop, Document, Download, Home, Picture, Resource,
  Temp, Video, AppCache, AppConfig, AppData, AppLocalData, AppLog,
};

// By name, in any letter case: "Cache", "CACHE", "appData" …
std::optional<BaseDir> base_dir_from_name(std::string_view name);

struct Folders {
  // A base folder; fails when the system has none.
  std::function<Result<std::filesystem::path>(BaseDir)> base;
  // The program's data directory (config.toml, screenshots, the login cache).
  std::function<Result<std::filesystem::path>()> data_directory;
  // The installation's brand code; when not given, the one of sys_config.toml.
  std::function<Result<std::string>()> brand_code;

  // This user's folders: the XDG base folders and user folders (user-dirs.dirs), the folder of
  // the executable as the resource folder, and the program's data directory. Read at each use.
  static Folders of_this_user(std::string identifier);

  // The folders the page's own code works in, which bound what the file-system service may
  // reach: cache, data, document, download, resource and the data directory (those that exist
  // on this system).
  std::vector<std::filesystem::path> program_folders() const;

  // The folder of the page's databases: ‹Data›/‹brand code›.
  Result<std::filesystem::path> database_folder() const;

  // For "$CACHE"-style path patterns of the permission table.
  context::BaseDirResolver resolver() const;
};

// Paths the user chose in a file dialog: a chosen file (or a file name to save under) may be
// used itself; a chosen folder with everything in it.
class PickedPaths {
 public:
  void add(const std::filesystem::path& path, bool with_contents);
  bool allows(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::filesystem::path, bool>> paths_;
};

// The path with "." and ".." folded and no trailing separator.
std::filesystem::path normal_path(const std::filesystem::path& path);
// True when `path` is `folder` or lies inside it (compared as normal paths).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace vantrel_iphone_lib::shell::services
