// The update's files: its programs are found, it is copied over the installation as a whole or
// not at all, and links, special files and climbing names are refused before anything changes.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "update_fixtures.hpp"
#include "updater/files.hpp"

using namespace update_test;
using updater::checked_relative;
using updater::copy_directory_recursive;
using updater::find_exe_files_recursive;

namespace {

struct Folders {
  vantrel_test::TempDir tmp;
  fs::path update = tmp.path() / "update";
  fs::path install = tmp.path() / "install";

  Folders() {
    write_file(install / "vantrel_iphone", "old client");
    fs::permissions(install / "vantrel_iphone", fs::perms(0755));
    write_file(install / "config.toml", "user settings");
    write_file(install / "lib" / "a.dat", "old a");
    write_file(install / "lib" / "keep.dat", "not in the update");

    write_file(update / "vantrel_iphone", "new client");  // unpacked without permission bits
    fs::permissions(update / "vantrel_iphone", fs::perms(0644));
    write_file(update / "lib" / "a.dat", "new a");
    write_file(update / "lib" / "deep" / "b.dat", "new b");
    write_file(update / "newdir" / "c.dat", "new c");
  }
};

TEST(UpdateCopy, InstallsEveryFileAndKeepsWhatTheUpdateDoesNotHold) {
  Folders f;
  ASSERT_TRUE(copy_directory_recursive(f.update, f.install));

  auto tree = snapshot(f.install);
  EXPECT_EQ(read_file(f.install / "vantrel_iphone"), "new client");
  EXPECT_EQ(read_file(f.install / "lib" / "a.dat"), "new a");
  EXPECT_EQ(read_file(f.install / "lib" / "deep" / "b.dat"), "new b");
  EXPECT_EQ(read_file(f.install / "newdir" / "c.dat"), "new c");
  EXPECT_EQ(read_file(f.install / "lib" / "keep.dat"), "not in the update");
  EXPECT_EQ(read_file(f.install / "config.toml"), "user settings");
  // The replaced program stays a program even though the unpacked file had no execute bit.
  EXPECT_NE(fs::status(f.install / "vantrel_iphone").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  // No temporary or kept file is left behind.
  EXPECT_EQ(tree.size(), 9u);
  // The update itself is not consumed by the copy.
  EXPECT_EQ(read_file(f.update / "lib" / "a.dat"), "new a");
}

TEST(UpdateCopy, FailureLeavesTheInstallationExactlyAsItWas) {
  // Two ways a file cannot be written: a folder stands where the update has a file (the last
  // entry, so that every other file has been put in place before it fails), and a file stands
  // where the update has a folder.
  for (const bool folder_in_the_way : {true, false}) {
    SCOPED_TRACE(folder_in_the_way ? "folder where a file goes" : "file where a folder goes");
    Folders f;
    if (folder_in_the_way) {
      write_file(f.install / "zz" / "inside.dat", "in the way");
      write_file(f.update / "zz", "cannot replace a folder");
    } else {
      write_file(f.install / "zz", "a plain file");
      write_file(f.update / "zz" / "x.dat", "cannot go below a file");
    }
    const auto before = snapshot(f.install);

    auto copied = copy_directory_recursive(f.update, f.install);
    ASSERT_FALSE(copied);
    EXPECT_NE(copied.error().message.find("zz"), std::string::npos) << copied.error().message;
    EXPECT_EQ(snapshot(f.install), before);
  }
}

TEST(UpdateCopy, RefusesLinksAndSpecialFilesBeforeTouchingAnything) {
  struct Case {
    const char* name;
    std::function<void(const Folders&)> plant;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"link to a file inside",
       [](const Folders& f) { fs::create_symlink("lib/a.dat", f.update / "zz-link"); }, "符号链接"},
      {"link that climbs out",
       [](const Folders& f) { fs::create_symlink("../../../etc", f.update / "lib" / "etc"); },
       "符号链接"},
      {"link as the update folder's sub-folder",
       [](const Folders& f) { fs::create_directory_symlink(f.install, f.update / "mirror"); },
       "符号链接"},
      {"named pipe",
       [](const Folders& f) { ASSERT_EQ(::mkfifo((f.update / "pipe").c_str(), 0644), 0); },
       "特殊文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    c.plant(f);
    const auto before = snapshot(f.install);
    auto copied = copy_directory_recursive(f.update, f.install);
    ASSERT_FALSE(copied);
    EXPECT_NE(copied.error().message.find(c.reason), std::string::npos) << copied.error().message;
    EXPECT_EQ(snapshot(f.install), before);
  }

  // An update folder that is itself a link is refused too.
  Folders f;
  fs::create_directory_symlink(f.update, f.tmp.path() / "linked-update");
  EXPECT_FALSE(copy_directory_recursive(f.tmp.path() / "linked-update", f.install));
}

TEST(UpdateCopy, NamesThatClimbOutAreRefused) {
  EXPECT_TRUE(checked_relative("lib/deep/b.dat"));
  EXPECT_TRUE(checked_relative("..hidden"));
  for (const char* bad : {"../evil", "lib/../../evil", "/etc/passwd", ".."}) {
    auto r = checked_relative(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message.find(bad), std::string::npos);
  }
}

TEST(UpdateCopy, SourceThatIsNoFolderChangesNothing) {
  Folders f;
  const auto before = snapshot(f.install);
  write_file(f.tmp.path() / "plain", "a file");
  EXPECT_TRUE(copy_directory_recursive(f.tmp.path() / "plain", f.install));
  EXPECT_TRUE(copy_directory_recursive(f.tmp.path() / "missing", f.install));
  EXPECT_EQ(snapshot(f.install), before);
}

TEST(UpdatePrograms, FindsProgramsByExtensionPermissionOrImage) {
  vantrel_test::TempDir tmp;
  const fs::path u = tmp.path();
  write_file(u / "sub" / "Helper.EXE", "windows program");
  write_file(u / "tethra", "script");
  fs::permissions(u / "tethra", fs::perms(0755));
  write_file(u / "deep" / "er" / "vantrel_iphone", std::string("\x7f" "ELF unpacked without mode", 26));
  write_file(u / "readme.txt", "text");
  fs::create_directories(u / "folder.exe");
  fs::create_symlink("tethra", u / "link.exe");
  write_file(u / "other" / "tethra", "same name twice");
  fs::permissions(u / "other" / "tethra", fs::perms(0700));

  auto found = find_exe_files_recursive(u);
  ASSERT_TRUE(found);
  std::multiset<std::string> names(found->begin(), found->end());
  EXPECT_EQ(names, (std::multiset<std::string>{"Helper.EXE", "tethra", "tethra", "vantrel_iphone"}));

  auto missing = find_exe_files_recursive(u / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "更新源目录不存在: " + (u / "gone").string());
}

}  // namespace
