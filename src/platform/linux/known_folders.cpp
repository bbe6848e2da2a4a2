/*
 * Finds the user's folders from environment variables, with fixed places under the home folder as
 * fallback. The data and settings folders ask for the home folder only when their own variable is
 * unusable, and hand on its error. Nothing here creates a folder or checks that it exists.
 */
#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace vantrel_iphone_lib::platform {

namespace fs = std::filesystem;

namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> absolute_variable(const char* name) {
  const char* v = std::getenv(name);
  if (v && v[0] == '/') return fs::path(v);
  return std::nullopt;
}

}  // namespace

Result<fs::path> profile_dir() {
  if (auto home = absolute_variable("HOME")) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // The call also returns 0 when no entry matches, leaving found null. pw_dir points into buf, so
  // the result is a copy.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return fail("the user's home folder is unknown");
}

Result<fs::path> app_data_dir() {
  if (auto dir = absolute_variable("XDG_DATA_HOME")) return *dir;
  auto home = profile_dir();
  if (!home) return home;
  return *home / ".local" / "share";
}

Result<fs::path> config_dir() {
  if (auto dir = absolute_variable("XDG_CONFIG_HOME")) return *dir;
  auto home = profile_dir();
  if (!home) return home;
  return *home / ".config";
}

}  // namespace vantrel_iphone_lib::platform
