#include "shell/services/page_paths.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "utils/os_helpers.hpp"

namespace vantrel_iphone_lib::shell::services {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

std::optional<std::string> read_link(const fs::path& link) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

struct Roots {
  std::vector<fs::path> written;
  std::vector<fs::path> real;
};

Roots roots_of(const Folders& folders) {
  Roots r;
  for (auto& root : folders.program_folders()) {
    r.real.push_back(follow_links(root).value_or(root));
    r.written.push_back(std::move(root));
  }
  return r;
}

bool within_any(const fs::path& p, const std::vector<fs::path>& roots) {
  for (const auto& root : roots)
    if (is_within(p, root)) return true;
  return false;
}

// Inside the program's folder, but not inside its backup folder.
bool in_program_files(const fs::path& p, const fs::path& program_folder) {
  return is_within(p, program_folder) && !is_within(p, program_folder / kBackupFolder);
}

std::mutex& current_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const PagePaths>& current() {
  static std::shared_ptr<const PagePaths> paths;
  return paths;
}

}  // namespace

PagePaths::PagePaths(Folders folders, std::shared_ptr<PickedPaths> picked)
    : folders_(std::move(folders)), picked_(picked ? std::move(picked) : std::make_shared<PickedPaths>()) {}

std::optional<fs::path> PagePaths::program_folder() const {
  if (!folders_.base) return std::nullopt;
  auto dir = folders_.base(BaseDir::Resource);
  if (!dir || !dir->is_absolute()) return std::nullopt;
  return normal_path(*dir);
}

Result<PagePath> PagePaths::reach(std::string_view path, Access access, LastLink last) const {
  auto forbidden = [&] { return fail("forbidden path: " + std::string(path)); };
  // A NUL would cut the path short where the system reads it: never a path of the page.
  if (path.empty() || path.find('\0') != std::string_view::npos) return forbidden();
  const fs::path given{std::string(path)};
  if (!given.is_absolute()) return forbidden();
  PagePath out;
  out.written = normal_path(given);

  // As written first, before the disk is looked at: outside the folders, nothing is told.
  const Roots roots = roots_of(folders_);
  if (!picked_->allows(out.written) && !within_any(out.written, roots.written)) return forbidden();
  auto real = follow_links(out.written, last);
  if (!real) return forbidden();
  out.real = std::move(*real);
  if (!picked_->allows(out.real) && !within_any(out.real, roots.real)) return forbidden();

  if (access == Access::write) {
    if (auto program = program_folder()) {
      const fs::path real_program = follow_links(*program).value_or(*program);
      if (in_program_files(out.written, *program) || in_program_files(out.real, real_program)) return forbidden();
    }
  }
  return out;
}

Result<fs::path> follow_links(const fs::path& path, LastLink last) {
  std::deque<std::string> rest;
  for (const auto& part : path.relative_path()) rest.push_back(part.string());
  fs::path done = path.root_path().empty() ? fs::path("/") : path.root_path();
  int links = 0;
  bool missing = false;
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      done = done.parent_path();
      continue;
    }
    fs::path next = done / part;
    if (missing || (rest.empty() && last == LastLink::keep)) {
      done = std::move(next);
      continue;
    }
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // What does not exist yet is taken as written from here on.
      missing = true;
      done = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return fail(platform::os_error_text(ELOOP));
    auto target = read_link(next);
    if (!target) {
      missing = true;
      done = std::move(next);
      continue;
    }
    const fs::path to(*target);
    std::vector<std::string> parts;
    for (const auto& p : to.relative_path()) parts.push_back(p.string());
    rest.insert(rest.begin(), parts.begin(), parts.end());
    if (to.is_absolute()) done = "/";
  }
  return normal_path(done);
}

int open_without_links(const fs::path& real, int flags, mode_t mode) {
  // openat2 refuses a link in any component; where the kernel (or a sandbox) lacks it, the last
  // component is opened without following a link (the others were resolved just before).
  static std::atomic<bool> without_openat2{false};
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  if (!without_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = creates ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, real.c_str(), &how, sizeof how));
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
    if (errno == ENOSYS) without_openat2.store(true, std::memory_order_relaxed);
  }
  return ::open(real.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
}

std::string program_file_refusal(const fs::path& path) {
  return "forbidden path: " + path.string() + " (a program file is never changed by the page)";
}

std::shared_ptr<const PagePaths> page_paths() {
  std::lock_guard lock(current_mutex());
  auto& paths = current();
  if (!paths)
    paths = std::make_shared<const PagePaths>(Folders::of_this_user(std::string(utils::kAppIdentifier)),
                                              std::make_shared<PickedPaths>());
  return paths;
}

void set_page_paths(std::shared_ptr<const PagePaths> paths) {
  std::lock_guard lock(current_mutex());
  current() = std::move(paths);
}

}  // namespace vantrel_iphone_lib::shell::services
