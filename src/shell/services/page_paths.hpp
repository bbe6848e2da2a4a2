#pragma once
// Where on this computer's disk the page may reach, for the file-system service, the SQL
// service, the opener and the device commands that take a path on the PC.
//
// The program runs as root, and the page must not be able to turn that into anything more than
// its own folders:
// - a path is absolute, holds no NUL, and lies inside one of the program's folders (cache, data,
//   document, download, resource, the data directory) or inside what the user picked in a file
//   dialog; both as written and where it leads with every link followed, so that no link,
//   dangling or not, leads out;
// - inside the program's own folder (the resource folder, where the program, the updater and the
//   device helper lie) the page writes only into "backupData", the folder of its device backups;
// - the use opens the real path it was checked as and follows no link on the way
//   (open_without_links), so nothing can be swapped in between the check and the use.
//
//   auto checked = page_paths()->reach(path, Access::write);   // or "forbidden path: <path>"
//   auto fd = open_without_links(checked->real, O_WRONLY | O_CREAT, 0666);

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/services/folders.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::shell::services {

// The only folder inside the program's own folder that the page writes into.
inline constexpr std::string_view kBackupFolder = "backupData";

enum class Access { read, write };

// Whether the last component is followed when it is a link: a file's content is reached
// through it; a removal, a rename or a new folder acts on the name itself.
enum class LastLink { follow, keep };

struct PagePath {
  std::filesystem::path written;  // absolute, "." and ".." folded
  std::filesystem::path real;     // every link followed (the last one as asked): what is used
};

class PagePaths {
 public:
  PagePaths(Folders folders, std::shared_ptr<PickedPaths> picked);

  // The path checked for the page, or "forbidden path: <path>".
  Result<PagePath> reach(std::string_view path, Access access, LastLink last = LastLink::follow) const;

  // The program's own folder (where links lead), when the system has one.
  std::optional<std::filesystem::path> program_folder() const;

  const Folders& folders() const { return folders_; }
  const std::shared_ptr<PickedPaths>& picked() const { return picked_; }

 private:
  Folders folders_;
  std::shared_ptr<PickedPaths> picked_;
};

// The page paths of this process: those the shell's services were set up with, or this user's
// folders with nothing picked until then.
std::shared_ptr<const PagePaths> page_paths();
void set_page_paths(std::shared_ptr<const PagePaths> paths);

// `path` (absolute, normal) with every link followed: of the last component too unless `last`
// says keep. A part that does not exist is taken as written. An error only for a loop of links.
Result<std::filesystem::path> follow_links(const std::filesystem::path& path, LastLink last = LastLink::follow);

// Opens a real path (one that follow_links gave) with `flags` as open(2) does, following no link
// in any of its components: a link found there fails with ELOOP. The descriptor is
// close-on-exec; -1 with errno set on failure.
int open_without_links(const std::filesystem::path& real, int flags, mode_t mode = 0);

// "forbidden path: <path> (a program file is never changed by the page)"
std::string program_file_refusal(const std::filesystem::path& path);

}  // namespace vantrel_iphone_lib::shell::services
