/*
 * Decides which commands a window may call and which paths and URLs they may touch.
 * main_window_permissions builds the table of grants; resolve looks up a key such as
 * "plugin:fs|exists", keeps the grants that fit the calling window or webview and collects their
 * scopes. check_fs_path and check_opener_url then take those scopes, so resolve has to run first:
 * some entry must allow the argument and none may deny it. Paths are normalised before matching,
 * and "$NAME" patterns get their folder from a resolver such as the one user_base_dirs returns.
 * The two shell checks use no scopes.
 */
#include "context/permissions.hpp"

#include <cctype>
#include <cstdlib>
#include <initializer_list>

namespace vantrel_iphone_lib::context {

namespace {

constexpr std::string_view kPrefix = "plugin:";

// Matches a character class at pattern[pi] ('[' ... ']'); sets `end` past it.
bool class_match(std::string_view p, std::size_t pi, char c, std::size_t& end) {
  std::size_t i = pi + 1;
  bool negate = i < p.size() && (p[i] == '!' || p[i] == '^');
  if (negate) ++i;
  bool matched = false;
  bool first = true;
  // A "]" in first place is an ordinary member, so "[]a]" matches "]" or "a".
  for (; i < p.size() && (first || p[i] != ']'); ++i, first = false) {
    // A range needs an end other than "]": "[a-z]" is a range, while "[a-]" lists "a" and "-".
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      if (c >= p[i] && c <= p[i + 2]) matched = true;
      i += 2;
    } else if (p[i] == c) {
      matched = true;
    }
  }
  if (i >= p.size()) return false;  // unterminated: no match
  end = i + 1;
  // Inverts the result for a negated class: "[!0-9]" matches "x" but not "5".
  return matched != negate;
}

bool match_from(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti,
                bool sep) {
  while (pi < p.size()) {
    char pc = p[pi];
    if (pc == '*') {
      // Further stars are skipped below, so "***" acts like "**".
      bool globstar = pi + 1 < p.size() && p[pi + 1] == '*';
      std::size_t next = pi + (globstar ? 2 : 1);
      while (next < p.size() && p[next] == '*') ++next;
      // A single star stops at "/" only when separators are literal; a double star never does.
      bool crosses = globstar || !sep;
      // "**/" also matches no folder at all: "a/**/b" matches "a/b".
      if (globstar && next < p.size() && p[next] == '/' &&
          match_from(p, next + 1, t, ti, sep))
        return true;
      // Tries the rest of the pattern after the star has taken zero, one, two or more characters.
      // With literal separators "*.js" fails on "a/b.js": the attempts at 0 and 1 miss and the
      // star may not step over the "/". Without them the attempt at 3 matches.
      for (std::size_t k = ti;; ++k) {
        if (match_from(p, next, t, k, sep)) return true;
        if (k >= t.size() || (!crosses && t[k] == '/')) return false;
      }
    }
    // Everything but a star consumes one character, so text must remain.
    if (ti >= t.size()) return false;
    if (pc == '?') {
      if (sep && t[ti] == '/') return false;
      ++pi;
      ++ti;
      continue;
    }
    if (pc == '[') {
      std::size_t end = 0;
      // Checked before the class, since a negated one such as "[!a]" would otherwise accept a
      // separator.
      if (sep && t[ti] == '/') return false;
      if (!class_match(p, pi, t[ti], end)) return false;
      pi = end;
      ++ti;
      continue;
    }
    if (pc != t[ti]) return false;
    ++pi;
    ++ti;
  }
  // The match covers the whole text; leftover characters make it fail.
  return ti == t.size();
}

// Works on the text alone and never asks the file system, so symbolic links are not resolved.
// "/a/./b/../c" becomes "/a/c".
std::string normalize_path(std::string_view path) {
  bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // A ".." removes the component before it. At the root of an absolute path it is dropped
      // ("/../a" gives "/a"); a relative path keeps it ("../a"), as there is nothing known to
      // remove.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  // A relative path whose parts all cancel out, and an empty one, become ".".
  return out.empty() ? "." : out;
}

bool path_entry_matches(const ScopeEntry& entry, std::string_view path,
                        const BaseDirResolver& base_dirs) {
  if (entry.kind != ScopeEntry::Kind::Path) return false;
  std::string_view pattern = entry.pattern;
  if (pattern.starts_with('$')) {
    std::size_t end = pattern.find('/');
    if (end == std::string_view::npos) end = pattern.size();
    // The name is the text between "$" and the first "/". Without a resolver, or with a name it
    // does not know, the entry matches nothing.
    auto base = base_dirs ? base_dirs(pattern.substr(1, end - 1)) : std::nullopt;
    if (!base) return false;
    // Brings the folder into the form of the path it is compared with, for instance without a
    // trailing "/".
    std::string dir = normalize_path(*base);
    if (!path.starts_with(dir)) return false;
    std::string_view rest = path.substr(dir.size());
    // The prefix must end at a component: with the folder "/home/u/.cache", the path
    // "/home/u/.cache2/x" leaves "2/x" and is turned away. The root is excepted because it already
    // ends in "/".
    if (!rest.empty() && !rest.starts_with('/') && dir != "/") return false;
    return glob_match(pattern.substr(end), rest, true);
  }
  return glob_match(pattern, path, true);
}

bool url_entry_matches(const ScopeEntry& entry, std::string_view url) {
  if (entry.kind != ScopeEntry::Kind::Url) return false;
  // Schemes are case-insensitive: compare them in lower case.
  std::string normal(url);
  // Text after the first colon keeps its case, and text without a colon is left unchanged: "TEL:X"
  // becomes "tel:X".
  auto colon = normal.find(':');
  for (std::size_t i = 0; colon != std::string::npos && i < colon; ++i)
    normal[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(normal[i])));
  // Separators are not literal here, so one "*" spans the slashes of a whole address.
  return glob_match(entry.pattern, normal, false);
}

template <class Pred>
bool any_entry(const ResolvedScopes& s, bool allow, Pred pred) {
  // Looks through the module's scope and those of the matching grants as one pool; a hit in either
  // is enough.
  auto in = [&](const Scope& scope) {
    for (const auto& e : allow ? scope.allow : scope.deny)
      if (pred(e)) return true;
    return false;
  };
  if (in(s.module_scope)) return true;
  for (const auto& c : s.command_scopes)
    if (in(c)) return true;
  return false;
}

std::optional<std::string> env_dir(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset.
  if (v && *v) return std::string(v);
  return std::nullopt;
}

}  // namespace

std::string acl_refusal(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

std::optional<PluginName> split_plugin_name(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  auto bar = name.find('|');
  // Both sides of the bar must hold text. The first bar splits, so "plugin:a|b|c" gives "a" and
  // "b|c".
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return PluginName{name.substr(0, bar), name.substr(bar + 1)};
}

bool glob_match(std::string_view pattern, std::string_view text, bool literal_separator) {
  return match_from(pattern, 0, text, 0, literal_separator);
}

Result<ResolvedScopes> PermissionTable::resolve(std::string_view key,
                                                std::string_view window_label,
                                                std::string_view webview_label) const {
  auto name = split_plugin_name(key);
  auto it = granted.find(key);
  // A malformed key, an unknown one and one not granted to this caller all get the same message.
  if (!name || it == granted.end()) return fail(acl_refusal(key));

  ResolvedScopes out;
  out.module = std::string(name->module);
  out.command = std::string(name->command);
  bool allowed = false;
  for (const Grant& g : it->second) {
    bool matched = false;
    // One fitting pattern in either list is enough. A grant with only window patterns therefore
    // covers a webview in that window whatever its own label is.
    for (const auto& w : g.windows) matched = matched || glob_match(w, window_label, false);
    for (const auto& w : g.webviews) matched = matched || glob_match(w, webview_label, false);
    if (!matched) continue;
    allowed = true;
    // Scopes add up over the matching grants. A grant without a scope id still allows the command
    // but contributes none.
    if (g.scope_id) {
      auto scope = command_scopes.find(*g.scope_id);
      if (scope != command_scopes.end()) out.command_scopes.push_back(scope->second);
    }
  }
  if (!allowed) return fail(acl_refusal(key));
  // The module's scope is shared by all its commands and is attached once the call is allowed.
  if (auto m = module_scopes.find(name->module); m != module_scopes.end())
    out.module_scope = m->second;
  return out;
}

PermissionTable main_window_permissions() {
  struct Module {
    std::string_view name;
    std::initializer_list<std::string_view> commands;
  };
  // Being static, the table also keeps the arrays behind its initializer lists alive for the loops
  // below.
  static const Module kGranted[] = {
      {"app",
       {"app_hide", "app_show", "bundle_type", "identifier", "name", "register_listener",
        "remove_listener", "version", "shell_version"}},
      {"clipboard-manager", {"read_text", "write_text"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs",
       {"copy_file", "create", "exists", "mkdir", "open", "read_dir", "read_file",
        "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove", "rename",
        "write", "write_file", "write_text_file"}},
      {"global-shortcut",
       {"is_registered", "register", "register_all", "unregister", "unregister_all"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"shell", {"execute", "open"}},
      {"sql", {"close", "execute", "load", "select"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview",
       {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "print",
        "webview_position", "webview_size"}},
      {"window",
       {"available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
        "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
        "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
        "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "request_user_attention", "scale_factor", "set_always_on_top", "set_closable",
        "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
        "set_cursor_visible", "set_decorations", "set_focus", "set_fullscreen", "set_icon",
        "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
        "set_minimizable", "set_position", "set_resizable", "set_size", "set_skip_taskbar",
        "set_title", "show", "start_dragging", "theme", "title", "unmaximize", "unminimize"}},
  };

  PermissionTable table;
  for (const auto& m : kGranted)
    for (auto c : m.commands)
      table.granted[std::string(kPrefix) + std::string(m.name) + "|" + std::string(c)].push_back(
          Grant{{"main"}, {}, std::nullopt});

  // A second grant of exists and mkdir carries the cache folder as a command scope.
  const Scope cache{{ScopeEntry::path("$CACHE"), ScopeEntry::path("$CACHE/**")}, {}};
  table.command_scopes[1] = cache;
  table.command_scopes[2] = cache;
  // The last value is the key into command_scopes. The plain grant from the loop stays, so resolve
  // finds two grants for "main" here and returns one command scope.
  table.granted["plugin:fs|exists"].push_back(Grant{{"main"}, {}, 1});
  table.granted["plugin:fs|mkdir"].push_back(Grant{{"main"}, {}, 2});

  // The pattern asks for at least one "/": "/home/u" matches with the star empty, while the bare
  // name "notes" does not.
  table.module_scopes["fs"] = Scope{{ScopeEntry::path("*/**")}, {}};
  table.module_scopes["opener"] =
      Scope{{ScopeEntry::url("mailto:*"), ScopeEntry::url("tel:*"), ScopeEntry::url("http://*"),
             ScopeEntry::url("https://*")},
            {}};
  return table;
}

BaseDirResolver user_base_dirs(std::string identifier) {
  // The environment is read on each call, not when the resolver is built. The identifier is moved
  // into the closure, which therefore owns it.
  return [identifier = std::move(identifier)](std::string_view var) -> std::optional<std::string> {
    auto home = env_dir("HOME");
    // The variable wins over the fallback below the home folder. With HOME "/home/u" and
    // XDG_CACHE_HOME unset, "CACHE" gives "/home/u/.cache"; with neither set there is no folder.
    auto xdg = [&](const char* name, const char* fallback) -> std::optional<std::string> {
      if (auto v = env_dir(name)) return v;
      if (home) return *home + "/" + fallback;
      return std::nullopt;
    };
    auto under_home = [&](const char* folder) -> std::optional<std::string> {
      if (home) return *home + "/" + folder;
      return std::nullopt;
    };
    // Adds the identifier as a last component to a base folder, and passes on a missing base.
    auto app = [&](std::optional<std::string> base) -> std::optional<std::string> {
      if (base) return *base + "/" + identifier;
      return std::nullopt;
    };
    if (var == "CACHE") return xdg("XDG_CACHE_HOME", ".cache");
    if (var == "CONFIG") return xdg("XDG_CONFIG_HOME", ".config");
    if (var == "DATA" || var == "LOCALDATA") return xdg("XDG_DATA_HOME", ".local/share");
    if (var == "HOME") return home;
    if (var == "DESKTOP") return under_home("Desktop");
    if (var == "DOCUMENT") return under_home("Documents");
    if (var == "DOWNLOAD") return under_home("Downloads");
    if (var == "PICTURE") return under_home("Pictures");
    if (var == "AUDIO") return under_home("Music");
    if (var == "VIDEO") return under_home("Videos");
    if (var == "TEMP") return env_dir("TMPDIR").value_or("/tmp");
    if (var == "APPDATA" || var == "APPLOCALDATA") return app(xdg("XDG_DATA_HOME", ".local/share"));
    if (var == "APPCONFIG") return app(xdg("XDG_CONFIG_HOME", ".config"));
    if (var == "APPCACHE") return app(xdg("XDG_CACHE_HOME", ".cache"));
    return std::nullopt;
  };
}

Result<> check_fs_path(const ResolvedScopes& scopes, std::string_view path,
                       const BaseDirResolver& base_dirs) {
  std::string normal = normalize_path(path);
  auto matches = [&](const ScopeEntry& e) { return path_entry_matches(e, normal, base_dirs); };
  // The empty path is tested by itself because normalising turns it into ".". A denying entry
  // outweighs any allowing one, and scopes without an allowing entry refuse every path.
  if (path.empty() || !any_entry(scopes, true, matches) || any_entry(scopes, false, matches))
    return fail("forbidden path: " + std::string(path));
  return {};
}

Result<> check_opener_url(const ResolvedScopes& scopes, std::string_view url) {
  auto matches = [&](const ScopeEntry& e) { return url_entry_matches(e, url); };
  // The same rule as for paths: without an allowing entry the address is refused.
  if (!any_entry(scopes, true, matches) || any_entry(scopes, false, matches))
    return fail("Not allowed to open url " + std::string(url));
  return {};
}

Result<> check_shell_program(std::string_view program) {
  // No program is accepted, whatever its name.
  return fail("program not allowed on the configured shell scope: " + std::string(program));
}

Result<OpenTarget> check_shell_open(std::string_view target) {
  if (target.empty()) return fail("the text to open is empty");
  auto refuse = [&](std::string_view why) { return fail("Not allowed to open " + std::string(target) + ": " + std::string(why)); };
  // "scheme:" at the start, as addresses begin.
  std::size_t colon = 0;
  // A scheme starts with a letter and goes on with letters, digits, "+", "-" or "."; another
  // character before the colon means there is none. Since the first character is a letter, colon =
  // 0 can stand for "no scheme".
  if (std::isalpha(static_cast<unsigned char>(target[0]))) {
    for (std::size_t i = 1; i < target.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(target[i]);
      if (c == ':') {
        colon = i;
        break;
      }
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') break;
    }
  }
  // Text with a scheme is never tried as a path, so "file:/tmp/a" is refused here.
  if (colon > 0) {
    std::string scheme(target.substr(0, colon));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view allowed : {"http", "https", "mailto", "tel"})
      if (scheme == allowed) return OpenTarget::address;
    return refuse("only http, https, mailto and tel addresses are opened");
  }
  // A zero byte would end the path early for C functions, which would then see a different path
  // from the one checked.
  if (!target.starts_with('/') || target.find('\0') != std::string_view::npos)
    return refuse("a file or folder is named by its absolute path");
  return OpenTarget::path;
}

}  // namespace vantrel_iphone_lib::context
