// The page's permission table: what is granted to which window, the refusal texts, and the
// file-system, opener and shell scopes.
#include <map>
#include <string>

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "context/permissions.hpp"

using namespace vantrel_iphone_lib::context;

// Checks the permission rules in the order a call meets them. resolve() decides whether a window
// may use a command and returns the scopes that go with the grant, and check_fs_path() or
// check_opener_url() then judges the actual argument against those scopes. The shell checks take
// no scopes and follow fixed rules. Refusal texts are compared in full, since they are what the
// caller gets to see. Base folders come from a callback, which keeps the tests independent of the
// machine's environment.
TEST(Permissions, GrantsEveryListedCommandToTheMainWindowOnly) {
  auto table = main_window_permissions();
  std::map<std::string, int> per_module;
  // Dereferencing the split name requires every key in the table to have the
  // "plugin:module|command" form.
  for (const auto& [key, grants] : table.granted) per_module[std::string(split_plugin_name(key)->module)]++;
  // The whole map is compared, so an extra or missing module fails as well. These counts add up to
  // the 160 checked below; a new grant changes both.
  const std::map<std::string, int> expected = {
      {"app", 9},     {"clipboard-manager", 2}, {"dialog", 5}, {"event", 4},
      {"fs", 15},     {"global-shortcut", 5},   {"image", 5},  {"menu", 22},
      {"opener", 2},  {"path", 8},              {"resources", 1}, {"shell", 2},
      {"sql", 4},     {"tray", 11},             {"webview", 6}, {"window", 59},
  };
  EXPECT_EQ(per_module, expected);
  EXPECT_EQ(table.command_count(), 160u);

  struct Case {
    const char* key;
    const char* window;
    bool allowed;
  };
  // "read_config" is refused here because the table knows only plugin commands; the shell core
  // answers program commands without a grant.
  const Case cases[] = {
      {"plugin:sql|select", "main", true},
      {"plugin:fs|read_text_file", "main", true},
      {"plugin:window|set_title", "main", true},
      {"plugin:app|version", "main", true},
      {"plugin:sql|select", "other", false},      // granted to "main" only
      {"plugin:window|set_theme", "main", false},  // a command the table lacks
      {"plugin:window|toggle_maximize", "main", false},
      {"plugin:fs|stat", "main", false},
      {"plugin:clipboard-manager|read_image", "main", false},
      {"plugin:nosuchmodule|x", "main", false},
      {"plugin:sql|SELECT", "main", false},  // names are exact
      {"plugin:sql", "main", false},
      {"read_config", "main", false},  // not a guarded name at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = table.resolve(c.key, c.window, c.window);
    EXPECT_EQ(r.has_value(), c.allowed);
    // An unknown module, an unlisted command and a wrong window all give the same text, with the
    // key repeated exactly as asked.
    if (!r) { EXPECT_EQ(r.error().message, std::string("Command ") + c.key + " not allowed by ACL"); }
  }
}

TEST(Permissions, FileSystemScopeAllowsEveryAbsolutePathAndCacheGrantsComeAlong) {
  auto table = main_window_permissions();
  // Knows the one variable CACHE; any other name has no folder.
  auto dirs = [](std::string_view var) -> std::optional<std::string> {
    if (var == "CACHE") return "/home/u/.cache";
    return std::nullopt;
  };
  auto exists = table.resolve("plugin:fs|exists", "main", "main");
  ASSERT_TRUE(exists.has_value());
  // "exists" brings one command scope along, while "read_file" below has none and is allowed
  // through the module's own scope.
  EXPECT_EQ(exists->command_scopes.size(), 1u);  // the second grant's cache scope
  auto read = table.resolve("plugin:fs|read_file", "main", "main");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->command_scopes.empty());

  for (const char* path : {"/", "/etc/hosts", "/home/u/.cache", "/home/u/.cache/a/b",
                           "/data/中文/x.db", "/a/../b"})
    EXPECT_TRUE(check_fs_path(*read, path, dirs).has_value()) << path;
  // The empty path is the one refused here; the message then ends right after the colon and space.
  auto refused = check_fs_path(*read, "", dirs);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "forbidden path: ");
}

TEST(Permissions, ScopeEntriesMatchWithBaseFoldersAndDenyWins) {
  auto dirs = [](std::string_view var) -> std::optional<std::string> {
    if (var == "CACHE") return "/home/u/.cache";
    return std::nullopt;
  };
  // Put together by hand with an empty module scope, so nothing but the two cache entries can
  // allow a path. The first names the folder itself, the second what lies below it.
  ResolvedScopes cache_only;
  cache_only.command_scopes.push_back(
      Scope{{ScopeEntry::path("$CACHE"), ScopeEntry::path("$CACHE/**")},
            {ScopeEntry::path("$CACHE/secret/**")}});
  // "/home/u/.cachex/y" shares the leading text but not the folder, so it is refused.
  // "/home/u/.cache/secret/k" fits both an allow and a deny entry, and the deny entry decides.
  const std::pair<const char*, bool> cases[] = {
      {"/home/u/.cache", true},
      {"/home/u/.cache/", true},
      {"/home/u/.cache/app/x.json", true},
      {"/home/u/.cache/../.ssh/id_rsa", false},  // ".." cannot climb out
      {"/home/u/.cachex/y", false},
      {"/home/u/.cache/secret/k", false},  // the deny entry wins
      {"/tmp/x", false},
  };
  for (auto [path, ok] : cases) {
    auto r = check_fs_path(cache_only, path, dirs);
    EXPECT_EQ(r.has_value(), ok) << path;
    if (!r) { EXPECT_EQ(r.error().message, std::string("forbidden path: ") + path); }
  }
  ResolvedScopes unknown_var;
  unknown_var.module_scope.allow.push_back(ScopeEntry::path("$NOPE/**"));
  EXPECT_FALSE(check_fs_path(unknown_var, "/x", dirs).has_value());
}

TEST(Permissions, OpenerOpensWebMailAndPhoneAddressesOnly) {
  auto table = main_window_permissions();
  auto scopes = table.resolve("plugin:opener|open_url", "main", "main");
  ASSERT_TRUE(scopes.has_value());
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/a?b=c", true}, {"http://127.0.0.1:8080/", true},
      {"HTTPS://example.com", true},       {"mailto:someone@example.com", true},
      {"tel:+8612345", true},              {"file:///etc/passwd", false},
      {"ms-settings:privacy-webcam", false}, {"javascript:alert(1)", false},
      {"", false},
  };
  for (auto [url, ok] : cases) {
    auto r = check_opener_url(*scopes, url);
    EXPECT_EQ(r.has_value(), ok) << url;
    if (!r) { EXPECT_EQ(r.error().message, std::string("Not allowed to open url ") + url); }
  }
}

TEST(Permissions, ShellExecutesNoProgramAndOpensOnlyWebMailPhoneAddressesAndPaths) {
  for (const char* program : {"cmd", "/bin/sh", "notepad.exe"}) {
    auto r = check_shell_program(program);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              std::string("program not allowed on the configured shell scope: ") + program);
  }
  struct Case {
    // A std::string and not a C string, because one case contains a zero byte.
    std::string text;
    std::optional<OpenTarget> accepted;
    std::string why;
  };
  const std::string schemes = "only http, https, mailto and tel addresses are opened";
  const std::string absolute = "a file or folder is named by its absolute path";
  for (const auto& c : std::vector<Case>{
           {"https://example.com", OpenTarget::address, ""},
           {"HTTP://example.com", OpenTarget::address, ""},
           {"mailto:help@example.com", OpenTarget::address, ""},
           {"tel:+86138", OpenTarget::address, ""},
           {"/root/.cache/Screenshot", OpenTarget::path, ""},
           {"file:///etc/passwd", std::nullopt, schemes},
           {"javascript:alert(1)", std::nullopt, schemes},
           {"data:text/html,<script>x</script>", std::nullopt, schemes},
           {"smb://host/share", std::nullopt, schemes},
           {"ftp://host/x", std::nullopt, schemes},
           {"ms-settings:privacy-webcam", std::nullopt, schemes},
           {"C:\\Users\\u\\Desktop", std::nullopt, schemes},
           {"relative/folder", std::nullopt, absolute},
           {std::string("/tmp/a\0b", 8), std::nullopt, absolute},
       }) {
    auto r = check_shell_open(c.text);
    EXPECT_EQ(r.has_value(), c.accepted.has_value()) << c.text;
    // Both sides must hold a value before they are dereferenced; a mismatch has already been
    // reported above.
    if (r && c.accepted) {
      EXPECT_EQ(*r, *c.accepted) << c.text;
    }
    if (!r) {
      EXPECT_EQ(r.error().message, "Not allowed to open " + c.text + ": " + c.why);
    }
  }
  // Empty text has a message of its own, without the usual "Not allowed to open" start.
  EXPECT_EQ(check_shell_open("").error().message, "the text to open is empty");
}

TEST(Permissions, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    // When true, "*" and "?" stop at "/"; when false, "*" runs across it.
    bool separator;
    bool match;
  };
  const Case cases[] = {
      {"*/**", "/a/b/c", true, true},   {"*/**", "/", true, true},
      {"*/**", "relative", true, false}, {"a/*/c", "a/b/c", true, true},
      {"a/*/c", "a/b/x/c", true, false}, {"a/**/c", "a/c", true, true},
      {"a/**/c", "a/b/x/c", true, true}, {"a?c", "a/c", true, false},
      {"a?c", "abc", true, true},        {"[ab]x", "bx", true, true},
      {"[!ab]x", "bx", true, false},     {"https://*", "https://x/y/z", false, true},
      {"main", "main", false, true},     {"main", "main2", false, false},
      {"m*", "main", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text, c.separator), c.match) << c.pattern << " " << c.text;
}
