/*
 * Keeps registry-style keys and typed values in one JSON file under the user's configuration
 * folder. Opening, reading and writing a key each find the file, take an exclusive lock, load the
 * whole document, and then answer from it or change it and store it back. The lock has to span
 * load and store, or two processes could each write back a document that lacks the other's change.
 */
#include "platform/registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/known_folders.hpp"
#include "platform/process.hpp"

namespace vantrel_iphone_lib::platform {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Holds the registry's lock file for one read or read-modify-write.
class FileLock {
 public:
  // The lock sits on a separate .lock file because store() replaces the registry file by rename: a
  // lock on the replaced file would not hold back a process that opens the new one.
  explicit FileLock(const fs::path& registry_file) {
    fs::path lock = registry_file;
    lock += ".lock";
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    // Waits without a time limit for the current holder; a signal only restarts the wait. Closing
    // the descriptor in the destructor releases the lock.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = errno;
        break;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// A file that does not exist is an empty registry. An empty or damaged file is an error instead,
// so a later store() does not overwrite it.
Result<json> load(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) return json::object();
  std::ifstream in(file, std::ios::binary);
  if (!in) return failf("cannot read {}", file.string());
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, bad text yields a discarded value, which is tested below.
  json doc = json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return failf("{} is not a registry file", file.string());
  return doc;
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds
// either the old document or the new one. The temporary name is fixed, so the caller must hold the
// FileLock.
Result<void> store(const fs::path& file, const json& doc) {
  fs::path temp = file;
  temp += ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failf("cannot write {}: {}", temp.string(), os_error_text(errno));
  std::string text = doc.dump(2);
  text.push_back('\n');
  std::string_view rest(text);
  // write may take only part of the text, so the loop goes on with what is left.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close and unlink can change it.
      int e = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return failf("cannot write {}: {}", temp.string(), os_error_text(e));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return failf("cannot write {}: {}", temp.string(), os_error_text(e));
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return failf("cannot replace {}: {}", file.string(), os_error_text(e));
  }
  return {};
}

// Tags the data with its type so that from_json can restore the same alternative: the number 5
// becomes type dword with data 5. Both functions must use the same tag names.
json to_json(const RegistryValue& value) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return {{"type", "sz"}, {"data", v}};
        if constexpr (std::is_same_v<T, ExpandString>) return {{"type", "expand_sz"}, {"data", v.text}};
        if constexpr (std::is_same_v<T, MultiString>) return {{"type", "multi_sz"}, {"data", v.texts}};
        if constexpr (std::is_same_v<T, std::uint32_t>) return {{"type", "dword"}, {"data", v}};
      },
      value);
}

Result<RegistryValue> from_json(const json& j) {
  if (!j.is_object() || !j.contains("type") || !j.contains("data")) return fail("malformed registry value");
  const json& type = j["type"];
  const json& data = j["data"];
  if (type == "sz" && data.is_string()) return RegistryValue{data.get<std::string>()};
  if (type == "expand_sz" && data.is_string()) return RegistryValue{ExpandString{data.get<std::string>()}};
  if (type == "multi_sz" && data.is_array()) {
    MultiString m;
    for (const auto& t : data) {
      if (!t.is_string()) return fail("malformed registry value");
      m.texts.push_back(t.get<std::string>());
    }
    return RegistryValue{std::move(m)};
  }
  // Both 4294967296 and -1 are refused: the first exceeds 32 bits and the second is not an
  // unsigned number. The cast therefore loses nothing.
  if (type == "dword" && data.is_number_unsigned() && data.get<std::uint64_t>() <= 0xFFFFFFFFu)
    return RegistryValue{static_cast<std::uint32_t>(data.get<std::uint64_t>())};
  return fail("malformed registry value");
}

}  // namespace

Result<fs::path> RegistryKey::file() {
  auto config = config_dir();
  if (!config) return std::unexpected(config.error());
  fs::path folder = *config / "vantrel_iphone";
  std::error_code ec;
  // A folder that already exists is no error. Its mode is set again on each call, whatever it was
  // before.
  fs::create_directories(folder, ec);
  if (ec) return failf("cannot create {}: {}", folder.string(), ec.message());
  ::chmod(folder.c_str(), 0700);
  return folder / "registry.json";
}

Result<RegistryKey::Opened> RegistryKey::open_or_create(std::string path) {
  auto f = file();
  if (!f) return std::unexpected(f.error());
  FileLock lock(*f);
  if (lock.error()) return fail(os_error_text(lock.error()));
  auto doc = load(*f);
  if (!doc) return std::unexpected(doc.error());
  // The whole path is one member name of the top-level object, so no parent keys are made. A
  // member that is not an object is replaced by an empty one and reported as created.
  if (doc->contains(path) && (*doc)[path].is_object())
    return Opened{RegistryKey(std::move(path)), Disposition::opened};
  (*doc)[path] = json::object();
  if (auto stored = store(*f, *doc); !stored) return std::unexpected(stored.error());
  return Opened{RegistryKey(std::move(path)), Disposition::created};
}

Result<RegistryValue> RegistryKey::read(const std::string& name) const {
  auto f = file();
  if (!f) return std::unexpected(f.error());
  FileLock lock(*f);
  if (lock.error()) return fail(os_error_text(lock.error()));
  auto doc = load(*f);
  if (!doc) return std::unexpected(doc.error());
  auto key = doc->find(path_);
  // A missing key and a missing value give the same ENOENT text.
  if (key == doc->end() || !key->is_object() || !key->contains(name))
    return fail(os_error_text(ENOENT));
  return from_json((*key)[name]);
}

Result<void> RegistryKey::write(const std::string& name, const RegistryValue& value) const {
  auto f = file();
  if (!f) return std::unexpected(f.error());
  FileLock lock(*f);
  if (lock.error()) return fail(os_error_text(lock.error()));
  auto doc = load(*f);
  if (!doc) return std::unexpected(doc.error());
  // Indexing inserts null for a missing key and the next line turns that into an object, so a key
  // that has vanished from the file is made again.
  json& key = (*doc)[path_];
  if (!key.is_object()) key = json::object();
  key[name] = to_json(value);
  return store(*f, *doc);
}

}  // namespace vantrel_iphone_lib::platform
