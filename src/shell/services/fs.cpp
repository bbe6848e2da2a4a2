/*
 * Carries out the page's file commands with POSIX descriptor calls. `call` reads the arguments,
 * has `reach` check and resolve a path, and then works on the resulting `PagePath`: its `real`
 * path for the system calls, its `written` path for error texts. Changes are checked against
 * program files, and new content for a whole file goes through a temporary file beside the target.
 * open, create and read_text_file_lines leave a resource behind whose id the page passes to write
 * or read_text_file_lines_next, so these two check no path again.
 */
#include "shell/services/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/command_args.hpp"
#include "platform/process.hpp"
#include "platform/program_file.hpp"
#include "shell/services/common.hpp"
#include "utils/str_util.hpp"
#include "utils/unique_fd.hpp"

namespace vantrel_iphone_lib::shell::services {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// At most this many lines come back from one read_text_file_lines_next.
constexpr std::size_t kLinesPerCall = 1000;
constexpr std::size_t kHeadSize = 4;  // what tells an ELF image

// Takes the error code as a value, since a later call may overwrite errno.
std::unexpected<Error> fail_os(std::string_view what, const fs::path& path, int code) {
  return failf("{} {}: {}", what, path.string(), platform::os_error_text(code));
}

using utils::Fd;

// A single write may take fewer bytes than offered, so the loop continues with the rest: after
// 4096 of 10000 bytes, 5904 remain. Empty data succeeds without a write. After a failure the bytes
// already written stay in the file.
Result<> write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os("cannot write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Whether writing `data` at `offset` would make the file begin as an ELF image.
bool would_start_as_program(int fd, off_t offset, std::string_view data) {
  if (offset < 0 || static_cast<std::size_t>(offset) >= kHeadSize) return false;
  char current[kHeadSize] = {};
  // pread leaves the file position alone, so the write that follows still lands where it was meant
  // to. The descriptor must be open for reading.
  ssize_t n = ::pread(fd, current, kHeadSize, 0);
  // Builds the first bytes as they would stand after the write, which also catches an image
  // written piece by piece: a file holding "\x7fE" that gets "LF" at offset 2 would begin
  // "\x7fELF". A gap before the offset counts as zero bytes, just as the system fills it.
  std::string head(current, n > 0 ? static_cast<std::size_t>(n) : 0);
  const auto at = static_cast<std::size_t>(offset);
  if (head.size() < at) head.resize(at, '\0');
  head.replace(at, std::min(data.size(), head.size() - at), data.substr(0, kHeadSize));
  return platform::starts_as_program(head);
}

// Opens a checked file to read it; folders and other non-files are refused (a pipe would hang).
Result<int> open_for_reading(const PagePath& path, std::string_view what) {
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer. The type test then refuses
  // the pipe, and the flag is cleared again for regular files.
  Fd f(open_without_links(path.real, O_RDONLY | O_NONBLOCK));
  if (f.fd < 0) return fail_os(what, path.written, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail_os(what, path.written, errno);
  if (S_ISDIR(st.st_mode)) return fail_os(what, path.written, EISDIR);
  if (!S_ISREG(st.st_mode)) return failf("{} {}: not a regular file", what, path.written.string());
  ::fcntl(f.fd, F_SETFL, ::fcntl(f.fd, F_GETFL) & ~O_NONBLOCK);
  // Gives the descriptor to the caller, who must close it; on the error returns above `f` closes
  // it.
  return f.release();
}

// Hands every chunk of the file to `take` until the end.
Result<> read_chunks(int fd, const fs::path& path, std::string_view what,
                     const std::function<Result<>(std::string_view)>& take) {
  // The view passed to `take` points into this buffer and holds good only during that call. An
  // error from `take` stops the reading and is returned.
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(what, path, errno);
    }
    if (n == 0) return {};
    if (auto taken = take(std::string_view(buffer, static_cast<std::size_t>(n))); !taken) return taken;
  }
}

Result<std::string> read_all(const PagePath& path) {
  auto fd = open_for_reading(path, "cannot read");
  if (!fd) return std::unexpected(fd.error());
  // Takes ownership at once, so the descriptor is closed on either return below.
  Fd f(*fd);
  std::string out;
  auto read = read_chunks(f.fd, path.written, "cannot read", [&](std::string_view chunk) -> Result<> {
    out.append(chunk);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

// The folder that holds a checked path, open to work in (its own links were resolved).
Result<int> open_parent(const PagePath& path, std::string_view what) {
  // Later calls name the entry relative to this descriptor, so they stay in this folder even if
  // its path is renamed or replaced in between.
  int fd = open_without_links(path.real.parent_path(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail_os(what, path.written, errno);
  return fd;
}

// Refuses an existing program file: open on it is `fd`.
Result<> not_a_program(int fd, const PagePath& path) {
  if (platform::is_program_file(fd, path.real.filename().string())) return fail(program_file_refusal(path.written));
  return {};
}

// Replaces the file by what `fill` writes: into a new file beside it, synced, then renamed over
// it, so the old content stays whole until the new content is complete on disk. The file keeps
// the mode of the one it replaces. A program file is never replaced.
Result<> replace_file(const PagePath& path, bool must_exist, const std::function<Result<>(int fd)>& fill) {
  auto dir_fd = open_parent(path, "cannot write");
  if (!dir_fd) return std::unexpected(dir_fd.error());
  Fd dir(*dir_fd);
  const std::string name = path.real.filename().string();
  std::optional<mode_t> mode;
  {
    // Looks at the present target without following a link: a link in its place makes the open
    // fail and the write is refused. The block closes this descriptor before the new file is made.
    Fd existing(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (existing.fd >= 0) {
      struct stat st {};
      if (::fstat(existing.fd, &st) != 0) return fail_os("cannot write", path.written, errno);
      if (S_ISDIR(st.st_mode)) return fail_os("cannot write", path.written, EISDIR);
      if (auto ok = not_a_program(existing.fd, path); !ok) return ok;
      // Keeps the permission bits together with the set-id and sticky bits.
      mode = st.st_mode & 07777;
    } else if (errno != ENOENT || must_exist) {
      return fail_os("cannot write", path.written, errno);
    }
  }
  std::random_device rd;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
    // The new file must be in the same folder, as a rename cannot cross file systems. For "a.txt"
    // and the random number 42 the name is ".a.txt.0000002a.tmp". O_EXCL refuses a name already in
    // use, and that error alone leads to another attempt.
    temp = fmt::format(".{}.{:08x}.tmp", name, rd());
    fd = ::openat(dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail_os("cannot write", path.written, errno);
  }
  if (fd < 0) return fail_os("cannot write", path.written, EEXIST);
  Fd file(fd);
  // Once the temporary file exists, failures go through here so that it does not stay behind.
  auto abandon = [&](Error e) -> Result<> {
    ::unlinkat(dir.fd, temp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  // fchmod is needed because the mode given at creation is reduced by the umask. Without a
  // previous file the reduced 0666 stays.
  if (mode) ::fchmod(fd, *mode);
  if (auto filled = fill(fd); !filled) return abandon(filled.error());
  // The content must be on disk before the rename; otherwise a crash could leave the new name with
  // incomplete content.
  if (::fsync(fd) != 0) return abandon(fail_os("cannot write", path.written, errno).error());
  if (::renameat(dir.fd, temp.c_str(), dir.fd, name.c_str()) != 0)
    return abandon(fail_os("cannot write", path.written, errno).error());
  ::fsync(dir.fd);  // the rename itself reaches the disk with the folder
  return {};
}

// Opens a checked file to change it in place. The file is opened for reading too, so that later
// writes can see whether they would begin an ELF image; an existing program file is refused.
Result<int> open_for_change(const PagePath& path, int flags) {
  // O_TRUNC is taken out of the flags and done by hand after the checks, because opening with it
  // would empty a program file before it could be refused. O_CREAT | O_TRUNC thus opens with
  // O_CREAT | O_RDWR | O_NONBLOCK and truncates last.
  const bool truncate = (flags & O_TRUNC) != 0;
  Fd f(open_without_links(path.real, (flags & ~(O_TRUNC | O_ACCMODE)) | O_RDWR | O_NONBLOCK, 0666));
  if (f.fd < 0) return fail_os("cannot open", path.written, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail_os("cannot open", path.written, errno);
  if (S_ISDIR(st.st_mode)) return fail_os("cannot open", path.written, EISDIR);
  if (!S_ISREG(st.st_mode)) return failf("cannot open {}: not a regular file", path.written.string());
  if (auto ok = not_a_program(f.fd, path); !ok) return std::unexpected(ok.error());
  if (truncate && ::ftruncate(f.fd, 0) != 0) return fail_os("cannot open", path.written, errno);
  ::fcntl(f.fd, F_SETFL, ::fcntl(f.fd, F_GETFL) & ~O_NONBLOCK);
  return f.release();
}

// Writes at the descriptor's place (its end with O_APPEND), unless that would begin an ELF image.
Result<> write_checked(int fd, std::string_view data, const fs::path& shown) {
  off_t at = ::lseek(fd, 0, SEEK_CUR);
  // With O_APPEND the system writes at the end whatever the current position is, so the file size
  // is the offset to check.
  if (::fcntl(fd, F_GETFL) & O_APPEND) {
    struct stat st {};
    at = ::fstat(fd, &st) == 0 ? st.st_size : -1;
  }
  if (would_start_as_program(fd, at, data)) return fail(program_file_refusal(shown));
  return write_all(fd, data, shown);
}

// The two ways differ on failure: an append changes the file in place and may leave part of the
// data, while a full write leaves the old file as it was until the rename.
Result<> write_file(const PagePath& path, std::string_view data, bool append, bool create) {
  if (append) {
    auto fd = open_for_change(path, O_APPEND | (create ? O_CREAT : 0));
    if (!fd) return std::unexpected(fd.error());
    Fd f(*fd);
    if (auto w = write_checked(f.fd, data, path.written); !w) return w;
    if (::fsync(f.fd) != 0) return fail_os("cannot write", path.written, errno);
    return {};
  }
  // The new file begins with `data`, so checking the data alone is enough here.
  if (platform::starts_as_program(data)) return fail(program_file_refusal(path.written));
  return replace_file(path, !create, [&](int fd) { return write_all(fd, data, path.written); });
}

Result<> copy_into(const PagePath& from, const PagePath& to) {
  auto fd = open_for_reading(from, "cannot copy");
  if (!fd) return std::unexpected(fd.error());
  Fd source(*fd);
  char head[kHeadSize];
  // Reads the head without moving the position, so the copy below still starts at the first byte.
  ssize_t n = ::pread(source.fd, head, kHeadSize, 0);
  if (n > 0 && platform::starts_as_program(std::string_view(head, static_cast<std::size_t>(n))))
    return fail(program_file_refusal(to.written));
  // The target may be absent. The source stays open on the old file, so copying a file onto itself
  // also reads the full content before the rename.
  return replace_file(to, false, [&](int out) {
    return read_chunks(source.fd, from.written, "cannot copy",
                       [&](std::string_view chunk) { return write_all(out, chunk, to.written); });
  });
}

// Whether a folder holds a program file anywhere below it (links are not followed).
bool holds_program(const fs::path& folder) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Has its own error code so that a failed test of one entry does not end the walk, which stops
    // on `ec`.
    std::error_code e;
    if (it->is_regular_file(e) && !it->is_symlink(e) && platform::is_program_file(it->path())) return true;
  }
  return false;
}

// An entry that is or holds a program file is never removed or renamed by the page.
Result<> entry_holds_no_program(int dir, const PagePath& path) {
  const std::string name = path.real.filename().string();
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};  // the call says why
  // A folder is searched in full and a regular file is tested itself. A link passes, since
  // removing or renaming it does not touch its target.
  if (S_ISDIR(st.st_mode) ? holds_program(path.real)
                          : S_ISREG(st.st_mode) && platform::is_program_file(path.real))
    return fail(program_file_refusal(path.written));
  return {};
}

// Creates every missing folder of a checked path, one under the other, following no link.
Result<> make_folders(const PagePath& path) {
  // Walks down from the root and holds the folder reached so far in `dir`. O_PATH is enough for
  // the *at calls and needs no read permission on the folders.
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const auto& part : path.real.relative_path()) {
    const std::string name = part.string();
    int next = ::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // Another process may create the folder between the two calls, so EEXIST is no failure; the
      // open below decides whether a folder is really there.
      if (::mkdirat(dir.fd, name.c_str(), 0777) != 0 && errno != EEXIST)
        return fail_os("cannot create folder", path.written, errno);
      next = ::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // A file or link where a folder should be is reported as already existing, which says more
    // than the system's own code.
    if (next < 0) return fail_os("cannot create folder", path.written, errno == ENOTDIR || errno == ELOOP ? EEXIST : errno);
    ::close(std::exchange(dir.fd, next));
  }
  return {};
}

// Bytes from a list of numbers 0-255 or from a text.
Result<std::string> data_arg(const PluginCall& call, bool text_only) {
  const json* data = find_arg(call, "data");
  // A text is taken as its own bytes, for the text commands and the byte commands alike.
  if (data && data->is_string()) return data->get<std::string>();
  if (text_only || !data) return fail(invalid_arg(call, "data", text_only ? "expected a text" : "expected bytes or a text"));
  if (data->is_binary()) {
    const auto& b = data->get_binary();
    return std::string(b.begin(), b.end());
  }
  // A list such as [72, 105] becomes the two bytes "Hi".
  auto bytes = app::read_arg<app::Bytes>(call.invoke, "data");
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

// An open file that the page refers to by id. It owns the descriptor and closes it when its last
// holder lets go. The mutex keeps the check and the write of one call together.
struct OpenFile : Resource {
  OpenFile(int f, fs::path p) : fd(f), path(std::move(p)) {}
  ~OpenFile() override { ::close(fd); }
  std::mutex mutex;
  int fd;
  fs::path path;  // as the page named it
};

// A text file read line by line across several calls. Closing `file` also closes the descriptor
// under it. `done` stays set once reading has ended, so a call that already waits for the mutex
// does not read on.
struct LineReader : Resource {
  LineReader(std::FILE* f, fs::path p) : file(f), path(std::move(p)) {}
  ~LineReader() override { std::fclose(file); }
  std::mutex mutex;
  std::FILE* file;
  fs::path path;
  bool done = false;
};

}  // namespace

FsModule::FsModule(std::shared_ptr<const PagePaths> paths, std::shared_ptr<ResourceTable> resources)
    : paths_(std::move(paths)), resources_(std::move(resources)) {}

// A path must pass two checks: first the caller's permission scopes, on the path as written, then
// the page's reachable paths, which yield the resolved form. The first refusal is returned.
Result<PagePath> FsModule::reach(const PluginCall& call, const std::string& path, Access access, LastLink last) const {
  if (auto table = context::check_fs_path(call.scopes, path, paths_->folders().resolver()); !table)
    return std::unexpected(table.error());
  return paths_->reach(path, access, last);
}

void FsModule::call(PluginCall call) {
  const std::string& command = call.command;

  // Commands that work on an open resource.
  if (command == "write" || command == "read_text_file_lines_next") {
    auto rid = app::read_arg<std::uint32_t>(call.invoke, "rid");
    if (!rid) return reject(call, rid.error());
    if (command == "write") {
      auto file = resources_->get<OpenFile>(*rid);
      if (!file) return reject(call, fmt::format("resource id {} is invalid", *rid));
      auto data = data_arg(call, false);
      if (!data) return reject(call, data.error());
      // Held over both the check and the write; otherwise two calls could each pass the check and
      // together write the head of an image.
      std::lock_guard lock(file->mutex);
      if (auto w = write_checked(file->fd, *data, file->path); !w) return reject(call, w.error());
      // The full size is right here because `write_checked` writes all bytes or fails.
      return resolve(call, Json(data->size()));
    }
    auto reader = resources_->get<LineReader>(*rid);
    if (!reader) return reject(call, fmt::format("resource id {} is invalid", *rid));
    std::lock_guard lock(reader->mutex);
    Json lines = Json::array();
    char* text = nullptr;
    std::size_t capacity = 0;
    // The end shows only when a read finds nothing more. 2500 lines arrive as 1000, 1000 and 500,
    // the last with done true; exactly 1000 lines need a second call, which returns an empty list
    // with done true.
    while (lines.size() < kLinesPerCall && !reader->done) {
      // getline allocates the buffer and enlarges it as needed. It is reused for the next line and
      // freed once after the loop.
      ssize_t n = ::getline(&text, &capacity, reader->file);
      if (n < 0) {
        reader->done = true;
        break;
      }
      std::string_view line(text, static_cast<std::size_t>(n));
      // The line feed goes first so that the carriage return of "a\r\n" is then at the end; the
      // result is "a".
      if (line.ends_with('\n')) line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(utils::str_util::to_utf8_lossy(line));
    }
    std::free(text);
    // A negative length means either the end or a failure, and the stream's error flag tells them
    // apart.
    if (std::ferror(reader->file)) return reject(call, fail_os("cannot read", reader->path, EIO).error());
    bool done = reader->done;
    // The resource is given up at the end of the file, so the page has nothing to close. `reader`
    // keeps the object alive until this call returns.
    if (done) resources_->close(*rid);
    return resolve(call, Json{{"lines", std::move(lines)}, {"done", done}});
  }

  // Commands on two paths: both names are changed, neither is followed when it is a link.
  if (command == "rename" || command == "copy_file") {
    const bool is_rename = command == "rename";
    auto from_raw = text_arg(call, is_rename ? "oldPath" : "fromPath");
    if (!from_raw) return reject(call, from_raw.error());
    auto to_raw = text_arg(call, is_rename ? "newPath" : "toPath");
    if (!to_raw) return reject(call, to_raw.error());
    // A rename acts on the names themselves, so a link at the end of the path is kept, and the
    // source needs write access because its name goes away. A copy works on what the links lead to
    // and only reads its source.
    auto from = reach(call, *from_raw, is_rename ? Access::write : Access::read,
                      is_rename ? LastLink::keep : LastLink::follow);
    if (!from) return reject(call, from.error());
    auto to = reach(call, *to_raw, Access::write, is_rename ? LastLink::keep : LastLink::follow);
    if (!to) return reject(call, to.error());
    if (!is_rename) {
      if (auto copied = copy_into(*from, *to); !copied) return reject(call, copied.error());
      return resolve_null(call);
    }
    auto from_dir = open_parent(*from, "cannot rename");
    if (!from_dir) return reject(call, from_dir.error());
    Fd fd1(*from_dir);
    auto to_dir = open_parent(*to, "cannot rename");
    if (!to_dir) return reject(call, to_dir.error());
    Fd fd2(*to_dir);
    // The new name is checked as well, because the rename would replace a program file already
    // there. If nothing is there, the check passes.
    for (auto [dir, path] : {std::pair{fd1.fd, &*from}, {fd2.fd, &*to}})
      if (auto ok = entry_holds_no_program(dir, *path); !ok) return reject(call, ok.error());
    // A rename between two file systems fails with the system's error; there is no fallback to
    // copying.
    if (::renameat(fd1.fd, from->real.filename().c_str(), fd2.fd, to->real.filename().c_str()) != 0)
      return reject(call, fail_os("cannot rename", from->written, errno).error());
    return resolve_null(call);
  }

  auto raw = text_arg(call, "path");
  if (!raw) return reject(call, raw.error());
  const json* options = find_arg(call, "options");

  if (command == "exists") {
    // The last link is kept and not followed, so a link whose target is gone still exists.
    auto path = reach(call, *raw, Access::read, LastLink::keep);
    if (!path) return reject(call, path.error());
    Fd dir(open_without_links(path->real.parent_path(), O_PATH | O_DIRECTORY));
    if (dir.fd < 0) {
      // When the parent folder is absent, or a file stands in its place, the answer is simply
      // false. Other failures, such as denied access, are errors.
      if (errno == ENOENT || errno == ENOTDIR) return resolve(call, Json(false));
      return reject(call, fail_os("cannot look at", path->written, errno).error());
    }
    struct stat st {};
    if (::fstatat(dir.fd, path->real.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return resolve(call, Json(true));
    if (errno == ENOENT || errno == ENOTDIR) return resolve(call, Json(false));
    return reject(call, fail_os("cannot look at", path->written, errno).error());
  }

  if (command == "mkdir") {
    auto recursive = bool_member(call, options, "recursive", false);
    if (!recursive) return reject(call, recursive.error());
    auto path = reach(call, *raw, Access::write, LastLink::keep);
    if (!path) return reject(call, path.error());
    // The two forms differ for a folder that exists: the recursive one succeeds, the plain one
    // fails.
    if (*recursive) {
      if (auto made = make_folders(*path); !made) return reject(call, made.error());
      return resolve_null(call);
    }
    auto dir = open_parent(*path, "cannot create folder");
    if (!dir) return reject(call, dir.error());
    Fd parent(*dir);
    if (::mkdirat(parent.fd, path->real.filename().c_str(), 0777) != 0)
      return reject(call, fail_os("cannot create folder", path->written, errno).error());
    return resolve_null(call);
  }

  if (command == "read_dir") {
    auto path = reach(call, *raw, Access::read);
    if (!path) return reject(call, path.error());
    int fd = open_without_links(path->real, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return reject(call, fail_os("cannot read folder", path->written, errno).error());
    // On success the stream owns the descriptor and closedir closes it.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return reject(call, fail_os("cannot read folder", path->written, errno).error());
    }
    std::vector<Json> list;
    while (const dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // An entry can vanish between the listing and this call; it is then listed with all three
      // flags false. A link is reported as a link, not as the type of its target.
      bool known = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      list.push_back(Json{{"name", std::string(name)},
                          {"isDirectory", known && S_ISDIR(st.st_mode)},
                          {"isFile", known && S_ISREG(st.st_mode)},
                          {"isSymlink", known && S_ISLNK(st.st_mode)}});
    }
    ::closedir(dir);
    // readdir promises no order, so sorting by name makes the result repeatable.
    std::sort(list.begin(), list.end(),
              [](const Json& a, const Json& b) { return a["name"] < b["name"]; });
    Json entries = Json::array();
    for (auto& e : list) entries.push_back(std::move(e));
    return resolve(call, entries);
  }

  if (command == "read_text_file" || command == "read_file") {
    auto path = reach(call, *raw, Access::read);
    if (!path) return reject(call, path.error());
    auto content = read_all(*path);
    if (!content) return reject(call, content.error());
    if (command == "read_text_file") return resolve(call, Json(utils::str_util::to_utf8_lossy(*content)));
    Json bytes = Json::array();
    // The unsigned type keeps bytes above 127 from turning into negative numbers.
    for (unsigned char c : *content) bytes.push_back(c);
    return resolve(call, bytes);
  }

  if (command == "write_text_file" || command == "write_file") {
    auto data = data_arg(call, command == "write_text_file");
    if (!data) return reject(call, data.error());
    auto append = bool_member(call, options, "append", false);
    if (!append) return reject(call, append.error());
    // A file is created by default; with `create: false` an absent file is an error, both for
    // appending and for replacing.
    auto create = bool_member(call, options, "create", true);
    if (!create) return reject(call, create.error());
    auto path = reach(call, *raw, Access::write);
    if (!path) return reject(call, path.error());
    if (auto written = write_file(*path, *data, *append, *create); !written)
      return reject(call, written.error());
    return resolve_null(call);
  }

  if (command == "remove") {
    auto recursive = bool_member(call, options, "recursive", false);
    if (!recursive) return reject(call, recursive.error());
    auto path = reach(call, *raw, Access::write, LastLink::keep);
    if (!path) return reject(call, path.error());
    auto dir_fd = open_parent(*path, "cannot remove");
    if (!dir_fd) return reject(call, dir_fd.error());
    Fd dir(*dir_fd);
    const std::string name = path->real.filename().string();
    struct stat st {};
    // Looks at the entry itself, so an absent one fails here with the system's reason, and the
    // type found decides how it is removed.
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return reject(call, fail_os("cannot remove", path->written, errno).error());
    if (auto ok = entry_holds_no_program(dir.fd, *path); !ok) return reject(call, ok.error());
    std::error_code ec;
    // Content is removed along only for a real folder with `recursive`. A link to a folder is not
    // S_ISDIR here, so just the link goes. Without `recursive`, AT_REMOVEDIR removes a folder only
    // when it is empty.
    if (S_ISDIR(st.st_mode) && *recursive) fs::remove_all(path->real, ec);
    else if (::unlinkat(dir.fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
      ec = std::error_code(errno, std::generic_category());
    if (ec) return reject(call, fail_os("cannot remove", path->written, ec.value()).error());
    return resolve_null(call);
  }

  if (command == "create" || command == "open") {
    int flags = 0;
    bool writes = true;
    if (command == "create") {
      flags = O_CREAT | O_TRUNC;
    } else {
      bool read = true, write = false, append = false, truncate = false, create = false, create_new = false;
      for (auto [name, target] : {std::pair{"read", &read}, {"write", &write}, {"append", &append},
                                  {"truncate", &truncate}, {"create", &create},
                                  {"createNew", &create_new}}) {
        // `read` defaults to true only when no options object is given. {write: true} thus opens
        // for writing alone, and an empty object asks for neither and is refused below.
        auto v = bool_member(call, options, name, *target && !(options && options->is_object()));
        if (!v) return reject(call, v.error());
        *target = *v;
      }
      write = write || append;
      if (!read && !write) return reject(call, invalid_arg(call, "options", "the file must be opened for reading or writing"));
      // truncate, create and createNew change the disk even without `write`, so {read: true,
      // create: true} also needs write access to the path.
      writes = write || truncate || create || create_new;
      if (append) flags |= O_APPEND;
      if (truncate) flags |= O_TRUNC;
      if (create) flags |= O_CREAT;
      // With O_EXCL the open fails if the file already exists.
      if (create_new) flags |= O_CREAT | O_EXCL;
    }
    auto path = reach(call, *raw, writes ? Access::write : Access::read);
    if (!path) return reject(call, path.error());
    // A file opened just for reading has a read-only descriptor, so a later write command on its
    // id fails in the system call.
    Result<int> fd = writes ? open_for_change(*path, flags) : open_for_reading(*path, "cannot open");
    if (!fd) return reject(call, fd.error());
    // From here the resource owns the descriptor. It keeps the written path for the error texts of
    // later writes.
    return resolve(call, Json(resources_->add(std::make_shared<OpenFile>(*fd, path->written))));
  }

  if (command == "read_text_file_lines") {
    auto path = reach(call, *raw, Access::read);
    if (!path) return reject(call, path.error());
    auto fd = open_for_reading(*path, "cannot read");
    if (!fd) return reject(call, fd.error());
    // On success the stream takes over the descriptor, which `LineReader` later closes with it; on
    // failure it must be closed here.
    std::FILE* file = ::fdopen(*fd, "rb");
    if (!file) {
      // Saved first because close may change errno.
      int e = errno;
      ::close(*fd);
      return reject(call, fail_os("cannot read", path->written, e).error());
    }
    return resolve(call, Json(resources_->add(std::make_shared<LineReader>(file, path->written))));
  }

  // Reached when none of the commands above matched.
  reject(call, not_found(call.invoke.command));
}

}  // namespace vantrel_iphone_lib::shell::services
