#pragma once
// Which of the shell's guarded "plugin:<module>|<command>" commands the page may call, from which
// window, and within which scopes of paths and addresses.
//
//   auto table = main_window_permissions();
//   auto scopes = table.resolve("plugin:fs|exists", "main", "main");   // or the ACL refusal
//   check_fs_path(*scopes, "/tmp/x", base_dirs)                        // or "forbidden path: /tmp/x"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::context {

// One grant of a command: the windows and web views it is granted to (glob patterns on their
// labels), and optionally the command scope that comes with it.
struct Grant {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::uint32_t> scope_id;
};

// One scope entry: a path pattern (file-system module) or an address pattern (opener module).
// A path pattern may begin with a base-folder variable such as "$CACHE".
struct ScopeEntry {
  enum class Kind { Path, Url };
  Kind kind = Kind::Path;
  std::string pattern;

  static ScopeEntry path(std::string p) { return {Kind::Path, std::move(p)}; }
  static ScopeEntry url(std::string p) { return {Kind::Url, std::move(p)}; }
  bool operator==(const ScopeEntry&) const = default;
};

struct Scope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

// What a guarded call may reach: its module's scope and the command scopes of the grants that
// matched the caller.
struct ResolvedScopes {
  std::string module;
  std::string command;
  Scope module_scope;
  std::vector<Scope> command_scopes;
};

class PermissionTable {
 public:
  std::map<std::string, std::vector<Grant>, std::less<>> granted;
  std::map<std::uint32_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> module_scopes;

  // Checks a call of `key` ("plugin:sql|select") from the window and web view with these labels.
  // Fails with the ACL refusal text when the key is not a guarded command name, is not in the
  // table, or no grant matches the caller.
  Result<ResolvedScopes> resolve(std::string_view key, std::string_view window_label,
                                 std::string_view webview_label) const;

  std::size_t command_count() const { return granted.size(); }
};

// The page's table: every command granted to the window "main", with the file-system and opener
// scopes.
PermissionTable main_window_permissions();

// "Command <key> not allowed by ACL".
std::string acl_refusal(std::string_view key);

// Splits "plugin:<module>|<command>"; nothing when the name is not of that form.
struct PluginName {
  std::string_view module;
  std::string_view command;
};
std::optional<PluginName> split_plugin_name(std::string_view name);

// Glob matching as the scopes use it. With `literal_separator`, "*" and "?" do not match "/"
// and "**" matches across folders (paths); without it "*" matches anything (labels, addresses).
bool glob_match(std::string_view pattern, std::string_view text, bool literal_separator);

// Base folders that path patterns may name ("$CACHE" → the user's cache folder). Returns
// nothing for an unknown variable; a pattern with an unknown variable matches no path.
using BaseDirResolver = std::function<std::optional<std::string>(std::string_view variable)>;
// The user's folders from the XDG variables and HOME: CACHE, CONFIG, DATA, LOCALDATA, HOME,
// DESKTOP, DOCUMENT, DOWNLOAD, PICTURE, AUDIO, VIDEO, TEMP, APPDATA/APPCONFIG/APPCACHE/APPLOCALDATA
// (under the application's identifier).
BaseDirResolver user_base_dirs(std::string identifier);

// The file-system module's check of one path against the resolved scopes: allowed when an allow
// entry matches and no deny entry does. The path is normalised first ("." and ".." folded), so
// ".." cannot climb out of an allowed folder. Fails with "forbidden path: <path>".
Result<> check_fs_path(const ResolvedScopes& scopes, std::string_view path,
                       const BaseDirResolver& base_dirs);

// The opener's check of an address: fails with "Not allowed to open url <url>".
Result<> check_opener_url(const ResolvedScopes& scopes, std::string_view url);

// The shell module's check of a program to execute. The page's settings name no program, so
// every program is refused with "program not allowed on the configured shell scope: <name>".
Result<> check_shell_program(std::string_view program);

// The shell module's check of a text to open, as far as the text tells: an http, https, mailto
// or tel address, or an absolute path (whether it names an existing folder or a file that is no
// program is the opener's look at the disk). Anything else, the addresses of every other scheme
// ("file:", "javascript:", "smb:", "ms-settings:" ...) among them, is refused with
// "Not allowed to open <text>: <why>".
enum class OpenTarget { address, path };
Result<OpenTarget> check_shell_open(std::string_view target);

}  // namespace vantrel_iphone_lib::context
