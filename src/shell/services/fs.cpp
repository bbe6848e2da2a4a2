#include "shell/services/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/command_args.hpp"
#include "platform/process.hpp"
#include "shell/services/common.hpp"
#include "utils/str_util.hpp"

namespace vantrel_iphone_lib::shell::services {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// At most this many lines come back from one read_text_file_lines_next.
constexpr std::size_t kLinesPerCall = 1000;

std::string os_error(int code) { return platform::os_error_text(code); }

std::unexpected<Error> fail_os(std::string_view what, const fs::path& path, int code) {
  return failf("{} {}: {}", what, path.string(), os_error(code));
}

// A descriptor closed with the object.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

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

// Opens a file to read it whole; a folder is refused.
Result<int> open_for_reading(const fs::path& path, std::string_view what) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_os(what, path, errno);
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail_os(what, path, EISDIR);
  }
  return fd;
}

// Hands every chunk of the file to `take` until the end.
Result<> read_chunks(int fd, const fs::path& path, std::string_view what,
                     const std::function<Result<>(std::string_view)>& take) {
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

Result<std::string> read_all(const fs::path& path) {
  auto fd = open_for_reading(path, "cannot read");
  if (!fd) return std::unexpected(fd.error());
  Fd f(*fd);
  std::string out;
  auto read = read_chunks(f.fd, path, "cannot read", [&](std::string_view chunk) -> Result<> {
    out.append(chunk);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

// The file a write lands in: through a link to the file it names, so the link stays.
fs::path write_target(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    fs::path target = fs::weakly_canonical(path, ec);
    if (!ec) return target;
  }
  return path;
}

// Replaces `path` by a file that `fill` writes: into a new file beside it, synced, then renamed
// over it, so the old content stays whole until the new content is complete on disk. The file
// keeps the mode of the one it replaces.
Result<> replace_file(const fs::path& path, const std::function<Result<>(int fd)>& fill) {
  const fs::path target = write_target(path);
  const fs::path dir = target.parent_path();
  std::random_device rd;
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
    temp = dir / fmt::format(".{}.{:08x}.tmp", target.filename().string(), rd());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail_os("cannot write", path, errno);
  }
  if (fd < 0) return fail_os("cannot write", path, EEXIST);
  Fd file(fd);
  auto abandon = [&](Error e) -> Result<> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  struct stat old{};
  if (::stat(target.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return abandon(fail_os("cannot write", path, EISDIR).error());
    ::fchmod(fd, old.st_mode & 07777);
  }
  if (auto filled = fill(fd); !filled) return abandon(filled.error());
  if (::fsync(fd) != 0) return abandon(fail_os("cannot write", path, errno).error());
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return abandon(fail_os("cannot write", path, errno).error());
  // The rename itself reaches the disk with the folder.
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd >= 0) ::fsync(folder.fd);
  return {};
}

Result<> write_file(const fs::path& path, std::string_view data, bool append, bool create) {
  if (append) {
    Fd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0), 0666));
    if (f.fd < 0) return fail_os("cannot write", path, errno);
    if (auto w = write_all(f.fd, data, path); !w) return w;
    if (::fsync(f.fd) != 0) return fail_os("cannot write", path, errno);
    return {};
  }
  if (!create) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return fail_os("cannot write", path, ENOENT);
  }
  return replace_file(path, [&](int fd) { return write_all(fd, data, path); });
}

Result<> copy_into(const fs::path& from, const fs::path& to) {
  auto fd = open_for_reading(from, "cannot copy");
  if (!fd) return std::unexpected(fd.error());
  Fd source(*fd);
  return replace_file(to, [&](int out) {
    return read_chunks(source.fd, from, "cannot copy",
                       [&](std::string_view chunk) { return write_all(out, chunk, to); });
  });
}

// Bytes from a list of numbers 0-255 or from a text.
Result<std::string> data_arg(const PluginCall& call, bool text_only) {
  const json* data = find_arg(call, "data");
  if (data && data->is_string()) return data->get<std::string>();
  if (text_only || !data) return fail(invalid_arg(call, "data", text_only ? "expected a text" : "expected bytes or a text"));
  if (data->is_binary()) {
    const auto& b = data->get_binary();
    return std::string(b.begin(), b.end());
  }
  auto bytes = app::read_arg<app::Bytes>(call.invoke, "data");
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

struct OpenFile : Resource {
  OpenFile(int f, fs::path p) : fd(f), path(std::move(p)) {}
  ~OpenFile() override { ::close(fd); }
  std::mutex mutex;
  int fd;
  fs::path path;
};

struct LineReader : Resource {
  std::mutex mutex;
  std::ifstream in;
  fs::path path;
};

}  // namespace

FsModule::FsModule(Folders folders, std::shared_ptr<PickedPaths> picked,
                   std::shared_ptr<ResourceTable> resources)
    : folders_(std::move(folders)), picked_(std::move(picked)), resources_(std::move(resources)) {}

Result<fs::path> FsModule::allowed(const PluginCall& call, const std::string& path) const {
  if (auto table = context::check_fs_path(call.scopes, path, folders_.resolver()); !table)
    return std::unexpected(table.error());
  auto forbidden = [&] { return fail("forbidden path: " + path); };
  const fs::path p(path);
  if (!p.is_absolute()) return forbidden();
  const fs::path normal = normal_path(p);
  std::error_code ec;
  fs::path real = fs::weakly_canonical(normal, ec);
  if (ec) real = normal;
  const auto roots = folders_.program_folders();
  // Both the path as written and where its links lead must lie in a folder the page may use,
  // so that a link cannot lead out of it.
  bool written = picked_->allows(normal);
  bool followed = picked_->allows(real);
  for (const auto& root : roots) {
    written = written || is_within(normal, root);
    if (!followed) {
      fs::path real_root = fs::weakly_canonical(root, ec);
      followed = is_within(real, ec ? root : real_root);
    }
  }
  if (!written || !followed) return forbidden();
  return normal;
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
      std::lock_guard lock(file->mutex);
      if (auto w = write_all(file->fd, *data, file->path); !w) return reject(call, w.error());
      return resolve(call, Json(data->size()));
    }
    auto reader = resources_->get<LineReader>(*rid);
    if (!reader) return reject(call, fmt::format("resource id {} is invalid", *rid));
    std::lock_guard lock(reader->mutex);
    Json lines = Json::array();
    std::string line;
    while (lines.size() < kLinesPerCall && std::getline(reader->in, line)) {
      if (line.ends_with('\r')) line.pop_back();
      lines.push_back(utils::str_util::to_utf8_lossy(line));
    }
    if (reader->in.bad()) return reject(call, fail_os("cannot read", reader->path, EIO).error());
    bool done = !reader->in;
    if (done) resources_->close(*rid);
    return resolve(call, Json{{"lines", std::move(lines)}, {"done", done}});
  }

  // Commands on two paths.
  if (command == "rename" || command == "copy_file") {
    const bool is_rename = command == "rename";
    auto from_raw = text_arg(call, is_rename ? "oldPath" : "fromPath");
    if (!from_raw) return reject(call, from_raw.error());
    auto to_raw = text_arg(call, is_rename ? "newPath" : "toPath");
    if (!to_raw) return reject(call, to_raw.error());
    auto from = allowed(call, *from_raw);
    if (!from) return reject(call, from.error());
    auto to = allowed(call, *to_raw);
    if (!to) return reject(call, to.error());
    if (is_rename) {
      if (::rename(from->c_str(), to->c_str()) != 0)
        return reject(call, fail_os("cannot rename", *from, errno).error());
      return resolve_null(call);
    }
    if (auto copied = copy_into(*from, *to); !copied) return reject(call, copied.error());
    return resolve_null(call);
  }

  auto raw = text_arg(call, "path");
  if (!raw) return reject(call, raw.error());
  auto path_or = allowed(call, *raw);
  if (!path_or) return reject(call, path_or.error());
  const fs::path& path = *path_or;
  const json* options = find_arg(call, "options");
  std::error_code ec;

  if (command == "exists") {
    auto status = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      return reject(call, fail_os("cannot look at", path, ec.value()).error());
    return resolve(call, Json(!ec && fs::exists(status)));
  }

  if (command == "mkdir") {
    auto recursive = bool_member(call, options, "recursive", false);
    if (!recursive) return reject(call, recursive.error());
    if (*recursive) {
      fs::create_directories(path, ec);
      if (!ec && !fs::is_directory(path, ec)) ec = std::make_error_code(std::errc::file_exists);
    } else if (::mkdir(path.c_str(), 0777) != 0) {
      ec = std::error_code(errno, std::generic_category());
    }
    if (ec) return reject(call, fail_os("cannot create folder", path, ec.value()).error());
    return resolve_null(call);
  }

  if (command == "read_dir") {
    Json entries = Json::array();
    std::vector<Json> list;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e;
      auto link = it->symlink_status(e);
      auto target = it->status(e);
      list.push_back(Json{{"name", it->path().filename().string()},
                          {"isDirectory", fs::is_directory(target)},
                          {"isFile", fs::is_regular_file(target)},
                          {"isSymlink", fs::is_symlink(link)}});
    }
    if (ec) return reject(call, fail_os("cannot read folder", path, ec.value()).error());
    std::sort(list.begin(), list.end(),
              [](const Json& a, const Json& b) { return a["name"] < b["name"]; });
    for (auto& e : list) entries.push_back(std::move(e));
    return resolve(call, entries);
  }

  if (command == "read_text_file" || command == "read_file") {
    auto content = read_all(path);
    if (!content) return reject(call, content.error());
    if (command == "read_text_file") return resolve(call, Json(utils::str_util::to_utf8_lossy(*content)));
    Json bytes = Json::array();
    for (unsigned char c : *content) bytes.push_back(c);
    return resolve(call, bytes);
  }

  if (command == "write_text_file" || command == "write_file") {
    auto data = data_arg(call, command == "write_text_file");
    if (!data) return reject(call, data.error());
    auto append = bool_member(call, options, "append", false);
    if (!append) return reject(call, append.error());
    auto create = bool_member(call, options, "create", true);
    if (!create) return reject(call, create.error());
    if (auto written = write_file(path, *data, *append, *create); !written)
      return reject(call, written.error());
    return resolve_null(call);
  }

  if (command == "remove") {
    auto recursive = bool_member(call, options, "recursive", false);
    if (!recursive) return reject(call, recursive.error());
    auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status))
      return reject(call, fail_os("cannot remove", path, ENOENT).error());
    if (fs::is_directory(status) && *recursive) fs::remove_all(path, ec);
    else if (fs::is_directory(status)) ec = ::rmdir(path.c_str()) == 0 ? std::error_code() : std::error_code(errno, std::generic_category());
    else ec = ::unlink(path.c_str()) == 0 ? std::error_code() : std::error_code(errno, std::generic_category());
    if (ec) return reject(call, fail_os("cannot remove", path, ec.value()).error());
    return resolve_null(call);
  }

  if (command == "create" || command == "open") {
    int flags = O_CLOEXEC;
    if (command == "create") {
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
    } else {
      bool read = true, write = false, append = false, truncate = false, create = false, create_new = false;
      for (auto [name, target] : {std::pair{"read", &read}, {"write", &write}, {"append", &append},
                                  {"truncate", &truncate}, {"create", &create},
                                  {"createNew", &create_new}}) {
        auto v = bool_member(call, options, name, *target && !(options && options->is_object()));
        if (!v) return reject(call, v.error());
        *target = *v;
      }
      write = write || append;
      if (!read && !write) return reject(call, invalid_arg(call, "options", "the file must be opened for reading or writing"));
      flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
      if (append) flags |= O_APPEND;
      if (truncate) flags |= O_TRUNC;
      if (create) flags |= O_CREAT;
      if (create_new) flags |= O_CREAT | O_EXCL;
    }
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return reject(call, fail_os("cannot open", path, errno).error());
    return resolve(call, Json(resources_->add(std::make_shared<OpenFile>(fd, path))));
  }

  if (command == "read_text_file_lines") {
    auto reader = std::make_shared<LineReader>();
    reader->path = path;
    if (fs::is_directory(path, ec)) return reject(call, fail_os("cannot read", path, EISDIR).error());
    reader->in.open(path, std::ios::binary);
    if (!reader->in) return reject(call, fail_os("cannot read", path, errno ? errno : ENOENT).error());
    return resolve(call, Json(resources_->add(reader)));
  }

  reject(call, not_found(call.invoke.command));
}

}  // namespace vantrel_iphone_lib::shell::services
