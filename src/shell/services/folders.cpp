/*
 * Works out the user's and the program's folders from environment variables and user-dirs.dirs,
 * and keeps the paths picked in dialogs. `of_this_user` fills `Folders` with functions instead of
 * values, and the other methods of `Folders` go through these, so a change in the environment
 * shows at the next use. A folder that cannot be determined travels as a failed Result until a
 * caller passes it on or skips it. Path comparisons rest on `normal_path`, which works on the text
 * alone and resolves no links.
 */
#include "shell/services/folders.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include "config/data_dir.hpp"
#include "config/service.hpp"
#include "platform/process.hpp"

namespace vantrel_iphone_lib::shell::services {

namespace fs = std::filesystem;

namespace {

struct Named {
  std::string_view name;
  BaseDir dir;
};
// The size is written out and must follow the list: with too large a number the array would end in
// an entry with an empty name, which an empty text would match.
constexpr std::array<Named, 18> kNames{{
    {"Audio", BaseDir::Audio}, {"Cache", BaseDir::Cache}, {"Config", BaseDir::Config},
    {"Data", BaseDir::Data}, {"LocalData", BaseDir::LocalData}, {"Desktop", BaseDir::Desktop},
    {"Document", BaseDir::Document}, {"Download", BaseDir::Download}, {"Home", BaseDir::Home},
    {"Picture", BaseDir::Picture}, {"Resource", BaseDir::Resource}, {"Temp", BaseDir::Temp},
    {"Video", BaseDir::Video}, {"AppCache", BaseDir::AppCache}, {"AppConfig", BaseDir::AppConfig},
    {"AppData", BaseDir::AppData}, {"AppLocalData", BaseDir::AppLocalData},
    {"AppLog", BaseDir::AppLog},
}};

// Compares byte by byte; equal lengths are settled first so that one index fits both texts.
bool same_text_any_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Unset, empty and relative values give the same result: no path.
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // The XDG rules ignore relative values.
  if (v && *v == '/') return fs::path(v);
  return std::nullopt;
}

Result<fs::path> home() {
  if (auto h = env_path("HOME")) return *h;
  return fail("the home folder is not known (HOME is not set)");
}

// HOME is needed only when the variable gives no path: with XDG_CACHE_HOME=/c the result is /c
// even without HOME.
Result<fs::path> xdg(const char* variable, const char* below_home) {
  if (auto v = env_path(variable)) return *v;
  auto h = home();
  if (!h) return h;
  return *h / below_home;
}

// A user folder from user-dirs.dirs ("XDG_DOCUMENTS_DIR="$HOME/Documents""), else the usual
// folder under home.
Result<fs::path> user_dir(std::string_view key, const char* fallback) {
  // Home comes first because both the fallback and a "$HOME" value in the file build on it.
  auto h = home();
  if (!h) return h;
  auto config = xdg("XDG_CONFIG_HOME", ".config");
  if (config) {
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    // The first line with a usable value wins. If the file cannot be opened the loop ends at once
    // and the fallback applies.
    while (std::getline(in, line)) {
      std::string_view l(line);
      // The size test keeps the index in range, and the test for "=" stops the key from matching a
      // longer name that begins with it.
      if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != '=') continue;
      std::string_view value = l.substr(key.size() + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      std::string out;
      // Cuts the five characters of "$HOME": with home /home/u, "$HOME/Documents" becomes
      // /home/u/Documents. A value of another form is skipped and the search goes on.
      if (value.starts_with("$HOME")) out = h->string() + std::string(value.substr(5));
      else if (value.starts_with('/')) out = std::string(value);
      else continue;
      return fs::path(out).lexically_normal();
    }
  }
  return *h / fallback;
}

}  // namespace

std::optional<BaseDir> base_dir_from_name(std::string_view name) {
  for (const auto& n : kNames)
    if (same_text_any_case(n.name, name)) return n.dir;
  return std::nullopt;
}

Folders Folders::of_this_user(std::string identifier) {
  Folders f;
  // The function outlives this call, so it captures the identifier by value.
  f.base = [identifier](BaseDir dir) -> Result<fs::path> {
    // Appends the identifier to a base folder and hands a failure on unchanged. With HOME=/home/u,
    // no XDG_DATA_HOME and the identifier "app", AppLog becomes /home/u/.local/share/app/logs.
    auto in_app = [&](Result<fs::path> base) -> Result<fs::path> {
      if (!base) return base;
      return *base / identifier;
    };
    switch (dir) {
      case BaseDir::Audio: return user_dir("XDG_MUSIC_DIR", "Music");
      case BaseDir::Cache: return xdg("XDG_CACHE_HOME", ".cache");
      case BaseDir::Config: return xdg("XDG_CONFIG_HOME", ".config");
      case BaseDir::Data:
      case BaseDir::LocalData: return xdg("XDG_DATA_HOME", ".local/share");
      case BaseDir::Desktop: return user_dir("XDG_DESKTOP_DIR", "Desktop");
      case BaseDir::Document: return user_dir("XDG_DOCUMENTS_DIR", "Documents");
      case BaseDir::Download: return user_dir("XDG_DOWNLOAD_DIR", "Downloads");
      case BaseDir::Home: return home();
      case BaseDir::Picture: return user_dir("XDG_PICTURES_DIR", "Pictures");
      case BaseDir::Resource: {
        auto dir = platform::executable_dir();
        if (!dir) return std::unexpected(dir.error());
        return *dir;
      }
      // Cannot fail: without an absolute TMPDIR the folder is /tmp.
      case BaseDir::Temp: return env_path("TMPDIR").value_or("/tmp");
      case BaseDir::Video: return user_dir("XDG_VIDEOS_DIR", "Videos");
      case BaseDir::AppCache: return in_app(xdg("XDG_CACHE_HOME", ".cache"));
      case BaseDir::AppConfig: return in_app(xdg("XDG_CONFIG_HOME", ".config"));
      case BaseDir::AppData:
      case BaseDir::AppLocalData: return in_app(xdg("XDG_DATA_HOME", ".local/share"));
      case BaseDir::AppLog: {
        auto data = in_app(xdg("XDG_DATA_HOME", ".local/share"));
        if (!data) return data;
        return *data / "logs";
      }
    }
    return fail("unknown folder");
  };
  f.data_directory = []() -> Result<fs::path> {
    auto dir = config::app_data_dir();
    if (!dir) return std::unexpected(dir.error());
    return fs::path(*dir);
  };
  return f;
}

// A folder that fails or is relative is left out instead of failing the whole list, and a function
// that was not set counts as a failure. Whether a folder exists on disk is not tested here.
std::vector<fs::path> Folders::program_folders() const {
  std::vector<fs::path> out;
  for (BaseDir d : {BaseDir::Cache, BaseDir::Data, BaseDir::Document, BaseDir::Download,
                    BaseDir::Resource})
    if (auto p = base ? base(d) : fail(""); p && p->is_absolute()) out.push_back(normal_path(*p));
  if (auto p = data_directory ? data_directory() : fail(""); p && p->is_absolute())
    out.push_back(normal_path(*p));
  return out;
}

Result<fs::path> Folders::database_folder() const {
  if (!base) return fail("no data folder");
  auto data = base(BaseDir::Data);
  if (!data) return data;
  // A supplied function takes precedence; the configuration is read only when there is none.
  auto code = brand_code ? brand_code() : config::service::load_brand_code();
  if (!code) return std::unexpected(code.error());
  return normal_path(*data / *code);
}

context::BaseDirResolver Folders::resolver() const {
  // Captures a copy of `base`, so the resolver may outlive this object. An unknown name and a
  // folder that fails both give no value.
  return [base = base](std::string_view variable) -> std::optional<std::string> {
    auto dir = base_dir_from_name(variable);
    if (!dir || !base) return std::nullopt;
    auto p = base(*dir);
    if (!p) return std::nullopt;
    return p->string();
  };
}

void PickedPaths::add(const fs::path& path, bool with_contents) {
  std::lock_guard lock(mutex_);
  // Stored in normal form, because `allows` compares the stored text directly.
  paths_.emplace_back(normal_path(path), with_contents);
}

// A folder pick /a permits /a and /a/b; a file pick /a/x permits just /a/x.
bool PickedPaths::allows(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  for (const auto& [picked, with_contents] : paths_)
    if (with_contents ? is_within(path, picked) : normal_path(path) == picked) return true;
  return false;
}

fs::path normal_path(const fs::path& path) {
  fs::path p = path.lexically_normal();
  // The root "/" has no filename either, but it has no relative part, so it stays as it is.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // "a/b/" → "a/b"
  return p;
}

bool is_within(const fs::path& path, const fs::path& folder) {
  const fs::path p = normal_path(path);
  const fs::path f = normal_path(folder);
  // Compares whole path parts, not characters, so /a/bc is not inside /a/b. Reaching the end of
  // the folder's parts means that the path is equal or lies below.
  auto [fi, pi] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  return fi == f.end();
}

}  // namespace vantrel_iphone_lib::shell::services
