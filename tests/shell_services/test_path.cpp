// The path service through the shell's command channel, on this machine's folders.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "shell/services/path.hpp"
#include "shell_services/call_helper.hpp"
#include "support/support.hpp"

using namespace vantrel_iphone_lib;
using namespace vantrel_iphone_lib::shell::services;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Covers both sources of a folder: XDG_DATA_HOME is set and wins, while the cache and
// configuration variables are unset, so the usual places below HOME apply.
TEST(Path, FoldersOfThisUser) {
  vantrel_test::TempDir home;
  vantrel_test::ScopedEnv h("HOME", home.path().string());
  vantrel_test::ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  vantrel_test::ScopedEnv data("XDG_DATA_HOME", (home.path() / "xdg-data").string());
  vantrel_test::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  // The user renamed the document folder; the download folder has the usual name.
  fs::create_directories(home.path() / ".config");
  // Only the document folder has an entry, with $HOME to be expanded. The download folder has none
  // and falls back to "Downloads".
  std::ofstream(home.path() / ".config" / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\n";

  vantrel_test::ShellCalls shell;
  // The folders are looked up here, so the variables and the user-dirs file have to be in place
  // before this line.
  shell.core->add_module(std::make_shared<PathModule>(Folders::of_this_user("com.vantrel.iphone")));
  // Resolves one base folder, with optional further arguments. A failed call is reported but does
  // not end the test, so the remaining folders are still checked.
  auto dir = [&](const char* name, json extra = json::object()) {
    extra["directory"] = name;
    auto a = shell.call("plugin:path|resolve_directory", extra);
    EXPECT_TRUE(a.ok) << name << ": " << a.text();
    return a.value;
  };
  const std::string h_ = home.path().string();
  EXPECT_EQ(dir("Cache"), h_ + "/.cache");
  EXPECT_EQ(dir("data"), h_ + "/xdg-data");
  EXPECT_EQ(dir("Document"), h_ + "/文档");
  EXPECT_EQ(dir("Download"), h_ + "/Downloads");
  EXPECT_EQ(dir("Resource"), platform::executable_dir()->string());
  EXPECT_EQ(dir("AppData"), h_ + "/xdg-data/com.vantrel.iphone");
  // The extra path is joined to the folder and normalized: "temp/.." cancels out, which leaves
  // Screenshot/temp/screenshot.
  EXPECT_EQ(dir("Cache", {{"path", "Screenshot/temp/../temp/screenshot"}}), h_ + "/.cache/Screenshot/temp/screenshot");
  auto unknown = shell.call("plugin:path|resolve_directory", {{"directory", "Windows"}});
  EXPECT_EQ(unknown.value, "unknown base folder Windows");
}

TEST(Path, JoinResolveAndNameParts) {
  vantrel_test::ShellCalls shell;
  // Empty folders are enough, since these commands work on the text of the paths; the paths in the
  // table need not exist.
  shell.core->add_module(std::make_shared<PathModule>(Folders{}));
  struct Case {
    const char* command;
    json args;
    json expected;
  };
  const std::string cwd = fs::current_path().string();
  // Parts are joined left to right and then normalized: "/data/", "./a/", "../b" and "" give
  // /data/b, because ".." removes "a" and the empty part adds nothing. An absolute part discards
  // what stands before it, and no parts at all give ".". Unlike join, resolve puts the current
  // folder before a relative result.
  const std::vector<Case> cases = {
      {"join", {{"paths", {"/data", "QBRTN4K2PX", "device.db"}}}, "/data/QBRTN4K2PX/device.db"},
      {"join", {{"paths", {"/data/", "./a/", "../b", ""}}}, "/data/b"},
      {"join", {{"paths", {"a", "/abs", "c"}}}, "/abs/c"},
      {"join", {{"paths", json::array()}}, "."},
      {"resolve", {{"paths", {"a", "b/../c"}}}, cwd + "/a/c"},
      {"resolve", {{"paths", {"/x", "y"}}}, "/x/y"},
      {"normalize", {{"path", "/a//b/./c/../d/"}}, "/a/b/d"},
      {"basename", {{"path", "/a/b/file.tar.gz"}}, "file.tar.gz"},
      {"basename", {{"path", "/a/b/file.tar.gz"}, {"ext", ".gz"}}, "file.tar"},
      {"basename", {{"path", "/"}}, ""},
      {"dirname", {{"path", "/a/b/file.txt"}}, "/a/b"},
      {"dirname", {{"path", "file.txt"}}, "."},
      {"dirname", {{"path", "/"}}, "/"},
      {"extname", {{"path", "/a/b.vt"}}, "vt"},
      {"extname", {{"path", "/a/b"}}, ""},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a/b"}}, false},
  };
  for (const auto& c : cases) {
    auto a = shell.call(std::string("plugin:path|") + c.command, c.args);
    EXPECT_TRUE(a.ok) << c.command << " " << c.args.dump() << ": " << a.text();
    EXPECT_EQ(a.value, c.expected) << c.command << " " << c.args.dump();
  }
  // A list argument of the wrong type is refused with an error that names the argument.
  auto bad = shell.call("plugin:path|join", {{"paths", "not a list"}});
  EXPECT_NE(bad.text().find("invalid args `paths`"), std::string::npos);
}

}  // namespace
