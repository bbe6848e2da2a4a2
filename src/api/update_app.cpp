/*
 * Fetches an update archive, unpacks it into the update folder and starts the updater. A download
 * takes the program-wide lock, moves to a one-thread pool, checks disk space, version text and
 * address, streams the body to a partial file, then moves it into a fresh folder and unpacks it.
 * Unpacking reads the central directory by hand and walks it in step with libarchive's entries, so
 * both lists must agree in order and length. Disk, path, launch, dialog and exit calls go through
 * one mutex-guarded settings object. The hand-over starts the updater before it ends this program.
 */
#include "api/update_app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/services.hpp"
#include "net/https_client.hpp"
#include "platform/elevation.hpp"
#include "platform/file_version.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "store/async_mutex.hpp"
#include "updater/names.hpp"
#include "utils/log.hpp"
#include "utils/run_on.hpp"
#include "utils/unique_fd.hpp"

namespace vantrel_iphone_lib::api::update_app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::mutex settings_mutex;
std::optional<UpdateSettings> settings_override;

// ---- the archive's central directory, read by hand ---------------------------------------------
// libarchive cuts names at NUL and decodes more methods than an update may use; the raw name,
// method, flags and attributes come from here and are paired with its entries by local-header
// offset, the order in which its seekable reader walks them.

struct CentralEntry {
  std::string name;  // raw bytes
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t made_by = 0;
  // The high 16 bits hold the Unix mode when the high byte of made_by is 3; unzip_update_package
  // takes the file type from there.
  std::uint32_t external = 0;
  std::uint64_t size = 0;  // uncompressed
  std::uint64_t local_offset = 0;
};

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Finds the end record, loads the directory it points to in one read and returns the entries
// sorted by local-header offset. Sizes and offsets from the file are checked against what was
// really read before they serve as positions, and a damaged or ZIP64 archive is an error rather
// than a short list.
Result<std::vector<CentralEntry>> read_central_directory(const fs::path& archive) {
  std::ifstream in(archive, std::ios::binary);
  if (!in) return failf("cannot open {}: {}", archive.string(), std::strerror(errno));
  in.seekg(0, std::ios::end);
  const auto file_size = static_cast<std::uint64_t>(in.tellg());
  // The end record has 22 fixed bytes and a comment of at most 65,535, so it must begin within the
  // last 65,557 bytes.
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 22 + 65535);
  std::string tail(tail_size, '\0');
  in.seekg(static_cast<std::streamoff>(file_size - tail_size));
  in.read(tail.data(), static_cast<std::streamsize>(tail_size));
  if (static_cast<std::uint64_t>(in.gcount()) != tail_size) return fail("cannot read the archive's end");
  std::optional<std::size_t> end_record;
  // Searching backwards finds the last signature. For a tail of 1,000 bytes i starts at 979 and
  // the first place tested is 978, the last where 22 bytes still fit; a tail under 22 bytes skips
  // the loop.
  for (std::size_t i = tail_size >= 22 ? tail_size - 22 + 1 : 0; i-- > 0;) {
    if (tail.compare(i, 4, "PK\x05\x06") == 0) {
      end_record = i;
      break;
    }
  }
  if (!end_record) return fail("not a ZIP archive: no end of central directory record");
  auto* e = reinterpret_cast<const unsigned char*>(tail.data() + *end_record);
  const std::uint16_t count = le16(e + 10);
  const std::uint32_t dir_size = le32(e + 12);
  const std::uint32_t dir_offset = le32(e + 16);
  // All-ones fields are ZIP64's mark that the real value stands in another record, so they must
  // not be used as counts or offsets.
  if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF)
    return fail("ZIP64 archives are not supported");
  // The sum is made in 64 bits; in 32 bits a large offset plus size could wrap and pass.
  if (std::uint64_t{dir_offset} + dir_size > file_size) return fail("the central directory lies outside the archive");
  std::string dir(dir_size, '\0');
  in.seekg(dir_offset);
  in.read(dir.data(), dir_size);
  if (static_cast<std::uint32_t>(in.gcount()) != dir_size) return fail("cannot read the central directory");

  std::vector<CentralEntry> entries;
  std::size_t pos = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (pos + 46 > dir.size() || dir.compare(pos, 4, "PK\x01\x02") != 0) return fail("damaged central directory");
    auto* h = reinterpret_cast<const unsigned char*>(dir.data() + pos);
    CentralEntry entry;
    entry.made_by = le16(h + 4);
    entry.flags = le16(h + 8);
    entry.method = le16(h + 10);
    entry.size = le32(h + 24);
    const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    entry.external = le32(h + 38);
    entry.local_offset = le32(h + 42);
    if (entry.size == 0xFFFFFFFF || entry.local_offset == 0xFFFFFFFF) return fail("ZIP64 archives are not supported");
    // The three variable lengths are checked together before the name is cut out and pos moves on
    // to the next header.
    if (pos + 46 + name_len + extra_len + comment_len > dir.size()) return fail("damaged central directory");
    entry.name = dir.substr(pos + 46, name_len);
    pos += 46 + name_len + extra_len + comment_len;
    entries.push_back(std::move(entry));
  }
  // The directory may list entries in another order than they lie in the file: offsets 500, 0
  // become 0, 500, and the caller can then pair by a running index.
  std::ranges::stable_sort(entries, {}, &CentralEntry::local_offset);
  return entries;
}

// The parts of an entry name below the target, or none when it must be skipped: a NUL, a root
// ("/", "\"), a drive ("C:") or ".." climbing above the target. "." and empty parts drop out.
std::optional<std::vector<std::string>> safe_parts(std::string_view name) {
  // A NUL would cut the name short in the C calls of open_folders, so the path made would differ
  // from the one checked.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    // ".." takes back the part before it: "a/../b" gives {b}, while "a/../../b" finds the list
    // empty and is refused.
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

using utils::Fd;

// Opens (creating where missing) the folders `parts` below `root`, never following a link.
Result<Fd> open_folders(int root, const std::vector<std::string>& parts, std::size_t count) {
  // Working on a duplicate leaves the caller's root open; with a count of 0 the duplicate itself
  // is returned.
  Fd current(::dup(root));
  if (current.fd < 0) return fail(platform::os_error_text(errno));
  for (std::size_t i = 0; i < count; ++i) {
    // A name that already exists is accepted here because the openat below decides: O_DIRECTORY
    // and O_NOFOLLOW make it fail on a file or a link.
    if (::mkdirat(current.fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST)
      return failf("{}: {}", parts[i], platform::os_error_text(errno));
    Fd next(::openat(current.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return failf("{}: {}", parts[i], platform::os_error_text(errno));
    current = std::move(next);
  }
  return current;
}

// Counts the blocks open to ordinary users, without root's reserve: 262,144 blocks of 4,096 bytes
// give 1,073,741,824, which just meets kDiskThreshold.
Result<std::uint64_t> statvfs_available(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return fail(platform::os_error_text(errno));
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// Tests for an executable file first, so a missing updater is reported with its errno before any
// prompt appears. A direct start that fails is given as ENOEXEC.
std::expected<void, int> launch_program(const fs::path& updater) {
  if (::access(updater.c_str(), X_OK) != 0) return std::unexpected(errno);
  if (platform::is_elevated()) {
    auto child = platform::spawn({.program = updater.string(), .new_session = true});
    if (!child) return std::unexpected(ENOEXEC);
    return {};
  }
  auto started = platform::start_elevated(updater);
  if (started) return {};
  // pkexec's 126 is a dismissed prompt, 127 a refused authorisation.
  if (started.error().code == 126 || started.error().code == 127) return std::unexpected(ECANCELED);
  return std::unexpected(started.error().code);
}

std::optional<platform::BoxAnswer> show_box_if_possible(const platform::MessageBox& box) {
  if (!platform::display_available()) return std::nullopt;
  return platform::show_message_box(box);
}

// _exit runs no destructors and no atexit handlers, so the log has to be flushed by hand first.
void exit_now(int code) {
  log::flush();
  ::_exit(code);
}

DownloadResult failed(std::string text, bool with_result = true) {
  return {false, text, 500, with_result ? text : std::string(), 0};
}

// One download at a time in the whole program, and its blocking work off the runtime's threads.
asio::thread_pool& download_pool() {
  static asio::thread_pool pool(1);
  return pool;
}
store::AsyncMutex<int>& download_lock() {
  // Calling download_pool() here constructs the pool before the lock, so at exit the lock is
  // destroyed first, while its executor still exists.
  static store::AsyncMutex<int> lock(download_pool().get_executor(), 0);
  return lock;
}

// The explicit length of 3 keeps the NUL in the search set. "3.5.60" passes; an empty text, "3/5"
// and "3..5" do not.
bool safe_version_text(std::string_view version) {
  return !version.empty() && version.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         version.find("..") == std::string_view::npos;
}

void empty_folder(const fs::path& folder) {
  std::error_code ec;
  for (auto& entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
}

asio::awaitable<DownloadResult> download_locked(std::string url, std::string version) {
  auto settings = update_settings();
  // 1. Room on the program's disk.
  auto exe = settings.executable_path();
  if (!exe) {
    VLOG_ERROR(kLogTarget, "Couldn't determine the current executable's path.");
    co_return failed("磁盘空间不足");
  }
  const fs::path exe_dir = exe->parent_path();
  VLOG_DEBUG(kLogTarget, "Current executable directory: {}", exe_dir.string());
  // A failed query does not stop the download; only a known figure under the threshold does. The
  // log shows whole GiB, rounded down by the shift.
  if (auto available = settings.available_space(exe_dir)) {
    VLOG_DEBUG(kLogTarget, "  - Available space: {} GB", *available >> 30);
    if (*available < kDiskThreshold) {
      VLOG_ERROR(kLogTarget, "磁盘空间不足");
      co_return failed("磁盘空间不足");
    }
  }
  // The archive's name comes from the service: no separator or climbing part may reach a path.
  if (!safe_version_text(version)) co_return failed("保存文件失败", false);
  if (auto checked = net::check_address(url); !checked || !url.starts_with("https://"))
    co_return failed(fmt::format("不是 https 地址，拒绝下载: {}", url));

  auto profile = settings.profile_dir();
  if (!profile) co_return failed("下载更新文件失败，请稍后重试");
  const fs::path folder = *profile / updater::kUpdateFolderName;
  // The process id keeps two running programs from writing the same partial file; lying in the
  // profile like the folder, it can be moved in by a rename.
  const fs::path partial = *profile / fmt::format("{}.download-{}", updater::kUpdateFolderName, ::getpid());

  // 2. The body streams into a file beside the folder, so that a refused or broken transfer
  // leaves the folder as it was.
  net::HttpsOptions options;
  options.connect_timeout = settings.connect_timeout;
  options.ca_file = config::services::current().ca_file;
  net::HttpsRequest request;
  request.url = url;
  auto stream = co_await net::HttpsStream::open(std::move(request), options, settings.idle_limit);
  if (!stream) co_return failed(stream.error().message);
  if (stream->head().status < 200 || stream->head().status > 299) co_return failed("请检测网络环境是否正常");
  std::ofstream out(partial, std::ios::binary | std::ios::trunc);
  if (!out) co_return failed("保存文件失败", false);
  // Each exit after the file is open and before the rename succeeds must call this, or the partial
  // file stays behind.
  auto drop_partial = [&] {
    out.close();
    std::error_code ec;
    fs::remove(partial, ec);
  };
  std::uint64_t received = 0;
  while (true) {
    auto piece = co_await stream->read(settings.idle_limit);
    if (!piece) {
      drop_partial();
      co_return failed(piece.error().message);
    }
    if (piece->kind == net::HttpsStream::Piece::Kind::end) break;
    if (piece->kind == net::HttpsStream::Piece::Kind::idle) {
      drop_partial();
      co_return failed(fmt::format("GET {}: nothing arrived for {} ms", url, settings.idle_limit.count()));
    }
    // The piece is counted before it is written, so the file never grows past size_limit; with the
    // default of 4,294,967,296 bytes a body of exactly that size still passes.
    received += piece->bytes.size();
    if (received > settings.size_limit) {
      drop_partial();
      co_return failed(fmt::format("GET {}: the archive is larger than {} bytes", url, settings.size_limit));
    }
    out.write(piece->bytes.data(), static_cast<std::streamsize>(piece->bytes.size()));
    if (!out) {
      drop_partial();
      co_return failed("保存文件失败", false);
    }
  }
  // Closing flushes the stream's buffer, and a write that fails only then still shows in the
  // stream's state.
  out.close();
  bool saved = static_cast<bool>(out);
  if (saved) {
    // On disk before it replaces the package the updater will install.
    Fd synced(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
    // fsync acts on the file rather than on the descriptor, so a read-only one opened after the
    // stream closed is enough.
    saved = synced.fd >= 0 && ::fsync(synced.fd) == 0;
  }
  if (!saved) {
    drop_partial();
    co_return failed("保存文件失败", false);
  }

  // 4. Recreate the folder; then move the archive in.
  VLOG_DEBUG(kLogTarget, "保存文件路径: {}", folder.string());
  std::error_code ec;
  if (fs::exists(folder, ec)) {
    fs::remove_all(folder, ec);
    if (ec) VLOG_ERROR(kLogTarget, "Error while deleting folder: {}", ec.message());
    else VLOG_DEBUG(kLogTarget, "Folder deleted successfully.");
  }
  if (!fs::create_directory(folder, ec) || ec) VLOG_ERROR(kLogTarget, "Error while creating folder: {}", ec.message());
  else VLOG_DEBUG(kLogTarget, "Folder recreated successfully.");
  const fs::path archive = folder / fmt::format("vantrel-{}.zip", version);
  fs::rename(partial, archive, ec);
  if (ec) {
    drop_partial();
    co_return failed("保存文件失败", false);
  }
  // 6. Unpack; a failure leaves nothing for a later check to take for a ready package.
  if (!unzip_update_package(archive, folder)) {
    empty_folder(folder);
    co_return failed("解压更新文件失败");
  }
  co_return DownloadResult{true, "下载成功", 200, "", 0};
}

}  // namespace

// Fills in only the functions; waits, limits and the helper's name keep the struct's defaults. A
// bare UpdateSettings has empty functions, and calling one would throw.
UpdateSettings default_update_settings() {
  UpdateSettings s;
  s.available_space = statvfs_available;
  s.executable_path = [] { return platform::executable_path(); };
  s.profile_dir = [] { return platform::profile_dir(); };
  s.launch = launch_program;
  s.show_box = show_box_if_possible;
  s.exit_program = exit_now;
  return s;
}

// Returns a copy, so the lock is not held while callers use it and a later replacement does not
// change settings already taken.
UpdateSettings update_settings() {
  std::lock_guard lock(settings_mutex);
  if (!settings_override) settings_override = default_update_settings();
  return *settings_override;
}

void use_update_settings(UpdateSettings settings) {
  std::lock_guard lock(settings_mutex);
  settings_override = std::move(settings);
}

Result<fs::path> update_folder() {
  auto profile = update_settings().profile_dir();
  if (!profile) return std::unexpected(profile.error());
  return *profile / updater::kUpdateFolderName;
}

std::optional<std::string> read_file_version(const fs::path& file) {
  auto fixed = platform::read_fixed_file_version(file);
  if (!fixed) {
    VLOG_ERROR(kLogTarget, "Version information not found: {}", file.string());
    return std::nullopt;
  }
  std::string text = platform::version_text(*fixed);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  VLOG_DEBUG(kLogTarget, "本地更新包版本: {}", text);
  return text;
}

// Walks libarchive's entries and the sorted central directory side by side. A structural error
// ends the work at once, while a failed copy marks the result and lets the remaining entries be
// unpacked; in both cases false is returned, the archive stays, and files already written are left
// for the caller to clear.
bool unzip_update_package(const fs::path& archive_path, const fs::path& target) {
  VLOG_DEBUG(kLogTarget, "解压文件：{}", archive_path.string());
  auto give_up = [](std::string_view error) {
    VLOG_ERROR(kLogTarget, "解压失败: {}", error);
    return false;
  };
  auto central = read_central_directory(archive_path);
  if (!central) return give_up(central.error().message);

  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return give_up(archive_error_string(reader.get()));

  std::error_code ec;
  if (!fs::exists(target, ec)) {
    VLOG_DEBUG(kLogTarget, "目标目录不存在，创建目录:{}", target.string());
    fs::create_directories(target, ec);
    if (ec) return give_up(ec.message());
  }
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return give_up(platform::os_error_text(errno));

  bool ok = true;
  std::size_t index = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return give_up(archive_error_string(reader.get()));
    if (index >= central->size()) return give_up("the archive holds more entries than its directory lists");
    // The index moves on before an entry can be skipped, otherwise each later entry would be
    // judged by the wrong listing.
    const CentralEntry& listed = (*central)[index++];
    if (listed.method != 0 && listed.method != 8 && listed.method != 12 && listed.method != 93)
      return give_up(fmt::format("unsupported compression method {}", listed.method));
    if ((listed.flags & 1) != 0 || archive_entry_is_encrypted(entry))
      return give_up("encrypted entries are not supported");

    auto parts = safe_parts(listed.name);
    if (!parts || parts->empty()) continue;
    // Links, devices and the like are never made: only folders and plain files.
    const unsigned unix_type = (listed.made_by >> 8) == 3 ? (listed.external >> 16) & S_IFMT : 0;
    const bool is_folder = listed.name.ends_with('/') || listed.name.ends_with('\\');
    if (is_folder) {
      auto made = open_folders(root.fd, *parts, parts->size());
      if (!made) return give_up(made.error().message);
      VLOG_DEBUG(kLogTarget, "创建目录: {}", (target / listed.name).string());
      continue;
    }
    // The listing and libarchive must both allow a plain file. A Unix link with mode 0xA1FF gives
    // type 0xA000, not S_IFREG, and is passed over; type 0 means none was recorded, which leaves
    // the decision to libarchive.
    if ((unix_type != 0 && unix_type != S_IFREG) || archive_entry_filetype(entry) != AE_IFREG) continue;

    auto parent = open_folders(root.fd, *parts, parts->size() - 1);
    if (!parent) return give_up(parent.error().message);
    fs::path out_path = target;
    for (const auto& p : *parts) out_path /= p;
    VLOG_DEBUG(kLogTarget, "解压文件: {} ({} bytes)", out_path.string(), listed.size);
    // An existing file is emptied and rewritten, so of two entries with the same name the later
    // one remains. O_NOFOLLOW refuses a link standing in the file's place.
    Fd file(::openat(parent->fd, parts->back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.fd < 0) return give_up(fmt::format("{}: {}", out_path.string(), platform::os_error_text(errno)));

    std::uint64_t copied = 0;
    std::string copy_error;
    char buffer[8192];
    while (true) {
      la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        copy_error = archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "read error";
        break;
      }
      copied += static_cast<std::uint64_t>(n);
      // Checked before writing, so data that expands past its listed size is cut off within one
      // 8,192-byte buffer.
      if (copied > listed.size) {
        copy_error = fmt::format("the entry holds more than its listed {} bytes", listed.size);
        break;
      }
      // write may take only a part: after 5,000 of 8,192 bytes the next call starts at buffer +
      // 5,000 with 3,192 left.
      for (la_ssize_t done = 0; done < n;) {
        ssize_t w = ::write(file.fd, buffer + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          copy_error = platform::os_error_text(errno);
          break;
        }
        done += w;
      }
      if (!copy_error.empty()) break;
    }
    if (copy_error.empty() && copied != listed.size)
      copy_error = fmt::format("the entry ended after {} of its listed {} bytes", copied, listed.size);
    if (!copy_error.empty()) {
      VLOG_ERROR(kLogTarget, "[错误] 文件复制失败: {}", copy_error);
      ok = false;
      continue;
    }
    VLOG_DEBUG(kLogTarget, "[文件复制] 成功复制 {} 字节", copied);
    struct stat st {};
    if (::fstat(file.fd, &st) == 0) {
      VLOG_DEBUG(kLogTarget, "[文件验证] 实际文件大小: {} 字节", st.st_size);
      if (static_cast<std::uint64_t>(st.st_size) != copied)
        VLOG_ERROR(kLogTarget, "[警告] 文件大小不匹配! 预期: {}, 实际: {}", copied, st.st_size);
    }
  }
  // The reader's end must coincide with the directory's; a listed entry that was never delivered
  // means the two disagree about the contents.
  if (index != central->size()) return give_up("the archive's entries do not match its directory");
  if (!ok) return false;

  VLOG_DEBUG(kLogTarget, "[解压完成] 所有条目处理完毕");
  VLOG_DEBUG(kLogTarget, "[清理开始] 尝试删除压缩包: {} ", archive_path.string());
  const auto pause = update_settings().delete_retry_pause;
  // Five attempts with four pauses, 2 seconds in all at the default 500 ms. The package is already
  // unpacked, so a leftover archive is logged and still counts as success.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    if (fs::remove(archive_path, ec) && !ec) {
      VLOG_DEBUG(kLogTarget, "解压完成,并删除压缩包");
      return true;
    }
    // remove() reports a missing file as false without an error, so one is set to give the log
    // line a text.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    VLOG_DEBUG(kLogTarget, "解压完成,删除失败: {}, 重试中...", ec.message());
    if (attempt < 5) std::this_thread::sleep_for(pause);
  }
  VLOG_ERROR(kLogTarget, "无法删除压缩包");
  return true;
}

asio::awaitable<DownloadResult> download_update_package(std::string down_load_url, std::string version) {
  // Held in this coroutine until the pool work has finished, so a second caller waits its turn
  // rather than being refused.
  auto guard = co_await download_lock().lock();
  co_return co_await runtime::run_on(download_pool().get_executor(),
                                     download_locked(std::move(down_load_url), std::move(version)));
}

std::expected<void, int> launch_updater_elevated() {
  auto settings = update_settings();
  auto exe = settings.executable_path();
  if (!exe) return std::unexpected(ENOENT);
  return settings.launch(exe->parent_path() / "tools" / "updater");
}

void kill_helper_processes() {
  const std::string image = update_settings().helper_image;
  auto pids = platform::find_processes(image);
  if (!pids) return;
  for (pid_t pid : *pids) {
    VLOG_DEBUG(kLogTarget, "{}进程的PID为：{}", image, pid);
    (void)platform::kill_process(pid, image);
  }
}

void show_update_admin_hint() {
  auto settings = update_settings();
  platform::MessageBox box{.text = std::string(kHintText), .caption = std::string(kHintCaption)};
  auto answer = settings.show_box(box);
  // No answer at all compares unequal to ok, so without a shown box the program goes on.
  if (answer == platform::BoxAnswer::ok) settings.exit_program(0);
}

namespace {

void hand_over(bool forced) {
  auto launched = launch_updater_elevated();
  VLOG_DEBUG(kLogTarget, "{}{}", forced ? "启动器启动结果：" : "启动器启动启动结果：", launched ? 0 : launched.error());
  if (launched) {
    // Must come before exit_program, whose default does not return.
    if (!forced) kill_helper_processes();
    update_settings().exit_program(0);
    return;
  }
  VLOG_ERROR(kLogTarget, "Error launching application. Error code: {}", launched.error());
  show_update_admin_hint();
}

}  // namespace

void start_updater() { hand_over(false); }
void hand_over_forced_update() { hand_over(true); }

}  // namespace vantrel_iphone_lib::api::update_app
