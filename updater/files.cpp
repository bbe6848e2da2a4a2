#include "updater/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "updater/log.hpp"
#include "updater/names.hpp"

namespace updater {

namespace fs = std::filesystem;

using vantrel_iphone_lib::failf;

namespace {

std::unexpected<Error> system_error(const fs::path& path, const std::error_code& ec) {
  return failf("{}: {}", path.string(), ec.message());
}

std::unexpected<Error> system_error(const fs::path& path, int err) {
  return system_error(path, std::error_code(err, std::generic_category()));
}

// The entries of one folder in byte order of their names (the system's own order differs from
// run to run and from machine to machine).
Result<std::vector<fs::directory_entry>> sorted_entries(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return system_error(folder, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return system_error(folder, ec);
    entries.push_back(*it);
  }
  if (ec) return system_error(folder, ec);
  std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename(); });
  return entries;
}

Result<void> plan_folder(const fs::path& source, const fs::path& relative,
                         std::vector<PlannedEntry>& plan) {
  auto entries = sorted_entries(source / relative);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    auto rel = checked_relative(relative / entry.path().filename());
    if (!rel) return std::unexpected(rel.error());
    std::error_code ec;
    const auto status = entry.symlink_status(ec);
    if (ec) return system_error(entry.path(), ec);
    if (fs::is_symlink(status)) return failf("拒绝更新符号链接: {}", entry.path().string());
    if (fs::is_directory(status)) {
      plan.push_back({*rel, true});
      if (auto r = plan_folder(source, *rel, plan); !r) return r;
    } else if (fs::is_regular_file(status)) {
      plan.push_back({*rel, false});
    } else {
      return failf("拒绝更新特殊文件: {}", entry.path().string());
    }
  }
  return {};
}

void collect_programs(const fs::path& folder, std::vector<std::string>& names) {
  auto entries = sorted_entries(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    std::error_code ec;
    const auto status = entry.symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(status)) {
      collect_programs(entry.path(), names);
    } else if (fs::is_regular_file(status) && looks_executable(entry.path())) {
      names.push_back(entry.path().filename().string());
    }
  }
}

// A name in `folder` that nothing else uses, for a file the copy keeps there for a while.
fs::path scratch_name(const fs::path& folder, std::string_view kind) {
  static std::atomic<unsigned> counter{0};
  return folder / fmt::format(".vupdate-{}-{}.{}", ::getpid(), counter++, kind);
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// One file of the update on its way into the installation.
struct StagedFile {
  fs::path source;
  fs::path target;
  fs::path temp;    // the new contents, in the target's folder
  fs::path backup;  // the replaced file, kept until the whole copy has succeeded
  enum class Backup { none, linked, moved } backup_kind = Backup::none;
  bool installed = false;
};

// Everything the copy has changed so far, so that a failure can put it all back.
class CopyTransaction {
 public:
  ~CopyTransaction() {
    if (!finished_) roll_back();
  }

  // Makes a folder that is missing and remembers it.
  Result<void> make_folder(const fs::path& folder) {
    std::error_code ec;
    if (!fs::create_directory(folder, ec) && ec) return system_error(folder, ec);
    created_.push_back(folder);
    return {};
  }

  // Creates the target and every missing parent folder.
  Result<void> make_folders(const fs::path& folder) {
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty() && !exists_no_follow(p); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (auto r = make_folder(*it); !r) return r;
    }
    return {};
  }

  // Copies the source's contents and permissions to a temporary name beside the target.
  Result<void> stage(const fs::path& source, const fs::path& target) {
    StagedFile file{source, target, {}, {}};
    std::error_code ec;
    for (int attempt = 0;; ++attempt) {
      file.temp = scratch_name(target.parent_path(), "new");
      if (fs::copy_file(source, file.temp, fs::copy_options::none, ec)) break;
      if (ec == std::errc::file_exists && attempt < 8) continue;
      if (ec != std::errc::file_exists) {
        std::error_code ignored;
        fs::remove(file.temp, ignored);  // a copy that failed halfway
      }
      return system_error(target, ec);
    }
    files_.push_back(file);

    // An update unpacked from an archive need not carry permission bits: a file that replaces
    // a program stays a program.
    const auto old_status = fs::symlink_status(target, ec);
    if (!ec && fs::is_regular_file(old_status)) {
      constexpr auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
      const auto old_exec = old_status.permissions() & exec;
      if (old_exec != fs::perms::none) fs::permissions(file.temp, old_exec, fs::perm_options::add, ec);
      if (ec) return system_error(target, ec);
    }

    const int fd = ::open(file.temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_error(target, errno);
    const int synced = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (synced != 0) return system_error(target, err);
    return {};
  }

  // Renames every staged file over its target, keeping what it replaces.
  Result<void> install_all() {
    for (auto& file : files_) {
      if (auto r = install(file); !r) return r;
      logger().debug("已更新文件: {}", file.target.filename().string());
    }
    return {};
  }

  // The copy is complete: the replaced files are no longer needed.
  void finish() {
    finished_ = true;
    for (const auto& file : files_) {
      if (file.backup_kind == StagedFile::Backup::none) continue;
      std::error_code ec;
      fs::remove(file.backup, ec);
      if (ec) logger().warn("无法删除备份文件: {}: {}", file.backup.string(), ec.message());
    }
  }

 private:
  static Result<void> install(StagedFile& file) {
    std::error_code ec;
    const auto status = fs::symlink_status(file.target, ec);
    if (fs::exists(status)) {
      if (fs::is_directory(status)) return system_error(file.target, EISDIR);
      if (auto r = keep_old(file); !r) return r;
    }
    fs::rename(file.temp, file.target, ec);
    if (ec) return system_error(file.target, ec);
    file.installed = true;
    return {};
  }

  // Keeps the file that is about to be replaced under a name of its own. A hard link leaves the
  // old file in place until the new one is renamed over it; where links are not possible the
  // old file is moved aside.
  static Result<void> keep_old(StagedFile& file) {
    const fs::path folder = file.target.parent_path();
    for (int attempt = 0;; ++attempt) {
      file.backup = scratch_name(folder, "old");
      if (::link(file.target.c_str(), file.backup.c_str()) == 0) {
        file.backup_kind = StagedFile::Backup::linked;
        return {};
      }
      if (errno == EEXIST && attempt < 8) continue;
      if (errno != EPERM && errno != ENOTSUP && errno != EMLINK && errno != EXDEV)
        return system_error(file.target, errno);
      std::error_code ec;
      fs::rename(file.target, file.backup, ec);
      if (ec) return system_error(file.target, ec);
      file.backup_kind = StagedFile::Backup::moved;
      return {};
    }
  }

  void roll_back() {
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
      StagedFile& file = *it;
      std::error_code ec;
      const bool put_back = file.backup_kind == StagedFile::Backup::moved ||
                            (file.installed && file.backup_kind == StagedFile::Backup::linked);
      if (put_back) {
        fs::rename(file.backup, file.target, ec);
        if (ec)
          logger().error("无法恢复文件: {}: {} (原文件保存在 {})", file.target.string(),
                         ec.message(), file.backup.string());
      } else if (file.backup_kind == StagedFile::Backup::linked) {
        fs::remove(file.backup, ec);
      } else if (file.installed) {
        fs::remove(file.target, ec);
        if (ec) logger().error("无法删除新文件: {}: {}", file.target.string(), ec.message());
      }
      fs::remove(file.temp, ec);
    }
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      std::error_code ec;
      fs::remove(*it, ec);
    }
  }

  std::vector<StagedFile> files_;
  std::vector<fs::path> created_;
  bool finished_ = false;
};

}  // namespace

Result<fs::path> checked_relative(const fs::path& relative) {
  if (relative.empty() || relative.has_root_path())
    return failf("拒绝更新越出更新目录的文件名: {}", relative.string());
  for (const auto& part : relative) {
    if (part == "..") return failf("拒绝更新越出更新目录的文件名: {}", relative.string());
  }
  return relative;
}

Result<std::vector<PlannedEntry>> plan_update(const fs::path& source) {
  std::error_code ec;
  const auto status = fs::symlink_status(source, ec);
  if (fs::is_symlink(status)) return failf("拒绝更新符号链接: {}", source.string());
  std::vector<PlannedEntry> plan;
  if (!fs::is_directory(status)) return plan;
  if (auto r = plan_folder(source, {}, plan); !r) return std::unexpected(r.error());
  return plan;
}

Result<std::vector<std::string>> find_exe_files_recursive(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return failf("更新源目录不存在: {}", folder.string());
  std::vector<std::string> names;
  collect_programs(folder, names);
  return names;
}

Result<void> copy_directory_recursive(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const auto source_status = fs::symlink_status(source, ec);
  if (!fs::is_directory(source_status) && !fs::is_symlink(source_status)) return {};

  // Everything is checked before anything is touched.
  auto plan = plan_update(source);
  if (!plan) return std::unexpected(plan.error());

  CopyTransaction copy;
  if (!exists_no_follow(target)) {
    logger().debug("创建目录: {}", target.string());
    if (auto r = copy.make_folders(target); !r) return r;
  }
  for (const auto& entry : *plan) {
    const fs::path to = target / entry.relative;
    logger().info("更新文件：{}", to.string());
    if (entry.is_folder) {
      const auto status = fs::status(to, ec);
      if (!fs::exists(status)) {
        logger().debug("创建目录: {}", to.string());
        if (auto r = copy.make_folder(to); !r) return r;
      } else if (!fs::is_directory(status)) {
        return system_error(to, ENOTDIR);
      }
    } else if (auto r = copy.stage(source / entry.relative, to); !r) {
      return r;
    }
  }
  if (auto r = copy.install_all(); !r) return r;
  copy.finish();
  for (const auto& entry : *plan) {
    if (entry.is_folder) logger().debug("完成目录更新: {}", entry.relative.filename().string());
  }
  return {};
}

}  // namespace updater
