#include "shell/services/opener.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "context/permissions.hpp"
#include "platform/program_file.hpp"
#include "shell/services/common.hpp"
#include "shell/services/folders.hpp"
#include "shell/window_face.hpp"

namespace vantrel_iphone_lib::shell::services {

namespace fs = std::filesystem;

namespace {

// "scheme:" at the start, as addresses begin (a path never does here).
bool has_scheme(const std::string& text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// The folder that holds the item ("/a/b/" gives "/a").
std::string parent_folder(const fs::path& item) {
  fs::path n = normal_path(item);
  fs::path parent = n.parent_path();
  return (parent.empty() ? n : parent).string();
}

// A path that shell|open hands to the desktop: an existing folder, or a file that is no program
// (the desktop would start a program instead of showing it). What opens is where links lead.
Result<std::string> openable_path(const std::string& text) {
  auto refuse = [&](std::string_view why) { return fail("Not allowed to open " + text + ": " + std::string(why)); };
  auto real = follow_links(normal_path(fs::path(text)));
  struct stat st {};
  if (!real || ::stat(real->c_str(), &st) != 0) return refuse("No such file or directory");
  if (S_ISDIR(st.st_mode)) return real->string();
  if (!S_ISREG(st.st_mode) || platform::is_program_file(*real) || platform::has_program_name(text))
    return refuse("a program is never opened");
  return real->string();
}

Result<> launch(const Launcher& launcher, const std::string& target) {
  auto opened = launcher ? launcher(target) : open_with_desktop(target);
  if (!opened) return failf("cannot open {}: {}", target, opened.error().message);
  return {};
}

}  // namespace

Result<> open_with_desktop(const std::string& target) {
  std::string uri = target;
  if (!has_scheme(target)) {
    std::error_code ec;
    fs::path p = fs::absolute(target, ec);
    if (ec || !fs::exists(p, ec)) return fail("No such file or directory");
    gchar* file_uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    if (!file_uri) return fail("not a path that can be opened");
    uri = file_uri;
    g_free(file_uri);
  }
  return open_with_system(uri);
}

void OpenerModule::call(PluginCall call) {
  if (call.command == "open_url") {
    auto url = text_arg(call, "url");
    if (!url) return reject(call, url.error());
    if (auto with = optional_text_arg(call, "with"); !with || *with)
      return with ? reject_unsupported(call, "(addresses open with the desktop's default program)")
                  : reject(call, with.error());
    if (auto allowed = context::check_opener_url(call.scopes, *url); !allowed)
      return reject(call, allowed.error());
    if (auto opened = launch(launcher_, *url); !opened) return reject(call, opened.error());
    return resolve_null(call);
  }
  if (call.command == "reveal_item_in_dir") {
    std::vector<std::string> paths;
    if (const auto* list = find_arg(call, "paths")) {
      if (!list->is_array()) return reject(call, invalid_arg(call, "paths", "expected a list of texts"));
      for (const auto& p : *list) {
        if (!p.is_string()) return reject(call, invalid_arg(call, "paths", "expected a list of texts"));
        paths.push_back(p.get<std::string>());
      }
    } else {
      auto path = text_arg(call, "path");
      if (!path) return reject(call, path.error());
      paths.push_back(*path);
    }
    for (const auto& p : paths) {
      // The item itself is revealed, not what a link of that name leads to.
      auto item = paths_->reach(p, Access::read, LastLink::keep);
      if (!item) return reject(call, item.error());
      struct stat st {};
      if (::lstat(item->real.c_str(), &st) != 0)
        return reject(call, fmt::format("cannot reveal {}: No such file or directory", p));
      if (auto opened = launch(launcher_, parent_folder(item->real)); !opened) return reject(call, opened.error());
    }
    return resolve_null(call);
  }
  reject(call, not_found(call.invoke.command));
}

void ShellModule::call(PluginCall call) {
  if (call.command == "execute") {
    auto program = text_arg(call, "program");
    if (!program) return reject(call, program.error());
    return reject(call, context::check_shell_program(*program).error());
  }
  if (call.command == "open") {
    auto path = text_arg(call, "path");
    if (!path) return reject(call, path.error());
    if (auto with = optional_text_arg(call, "with"); !with || *with)
      return with ? reject_unsupported(call, "(files and addresses open with the desktop's default program)")
                  : reject(call, with.error());
    auto target = context::check_shell_open(*path);
    if (!target) return reject(call, target.error());
    std::string what = *path;
    if (*target == context::OpenTarget::path) {
      auto opens = openable_path(*path);
      if (!opens) return reject(call, opens.error());
      what = *opens;
    }
    if (auto opened = launch(launcher_, what); !opened) return reject(call, opened.error());
    return resolve_null(call);
  }
  reject(call, not_found(call.invoke.command));
}

}  // namespace vantrel_iphone_lib::shell::services
