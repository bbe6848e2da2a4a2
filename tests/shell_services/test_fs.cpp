// The file-system service through the shell's command channel: what it may reach, what it does
// on real files, and that a replaced file is never seen half-written.
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/services/fs.hpp"
#include "shell_services/call_helper.hpp"
#include "shell_services/folders_fixture.hpp"

using namespace vantrel_iphone_lib;
using namespace vantrel_iphone_lib::shell::services;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Reads in binary, so "\r\n" and bytes that are not text compare exactly. A file that cannot be
// opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the commands against real folders. Both modules get the same resource table, so an id
// handed out by the fs module can be closed through the resources module. The fixture also keeps
// its pointer to the picked paths, which lets a test allow a path in the middle of its run.
class Fs : public ::testing::Test {
 protected:
  Fs() {
    // FakeFolders makes only the resource folder itself. The tests write straight into its backup
    // folder, so that has to exist beforehand.
    fs::create_directories(dirs[BaseDir::Resource] / "backupData");
    shell.core->add_module(std::make_shared<FsModule>(std::make_shared<PagePaths>(dirs.folders, picked), resources));
    shell.core->add_module(std::make_shared<ResourcesModule>(resources));
  }
  vantrel_test::Answer fs_call(const std::string& command, json args) {
    return shell.call("plugin:fs|" + command, std::move(args));
  }

  // Declared before `shell` and therefore destroyed after it: the shell's runtime is stopped while
  // the folders behind the lookups still exist.
  vantrel_test::FakeFolders dirs;
  std::shared_ptr<PickedPaths> picked = std::make_shared<PickedPaths>();
  std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
  vantrel_test::ShellCalls shell;
};

TEST_F(Fs, FilesAndFoldersInsideTheProgramFolders) {
  // Neither "backupData" nor "2026" exists yet below the data directory, so the first mkdir has
  // two levels to make and needs "recursive".
  const fs::path base = dirs.data_dir / "backupData" / "2026";
  const std::string file = (base / "设备.vt").string();

  // Inside the allowed folders a missing path is a successful answer of false, not an error.
  EXPECT_EQ(fs_call("exists", {{"path", base.string()}}).value, false);
  ASSERT_TRUE(fs_call("mkdir", {{"path", base.string()}, {"options", {{"recursive", true}}}}).ok);
  EXPECT_EQ(fs_call("exists", {{"path", base.string()}}).value, true);
  // Again without "recursive": the folder exists.
  auto again = fs_call("mkdir", {{"path", base.string()}});
  EXPECT_FALSE(again.ok);
  EXPECT_NE(again.text().find("File exists"), std::string::npos) << again.text();

  ASSERT_TRUE(fs_call("write_text_file", {{"path", file}, {"data", "第一行\n"}}).ok);
  ASSERT_TRUE(fs_call("write_text_file", {{"path", file}, {"data", "second\r\n"}, {"options", {{"append", true}}}}).ok);
  // The appended text follows the first line directly, and both kinds of line ending come back as
  // they were written.
  EXPECT_EQ(fs_call("read_text_file", {{"path", file}}).value, "第一行\nsecond\r\n");
  // Not valid UTF-8 on disk: read as text all the same.
  { std::ofstream(base / "bad.txt", std::ios::binary) << "a\xff" "b"; }
  // The lone byte 0xFF comes back as U+FFFD, which is EF BF BD in UTF-8. The literals are split
  // before "b" because b is a hex digit and would be read as part of the escape.
  EXPECT_EQ(fs_call("read_text_file", {{"path", (base / "bad.txt").string()}}).value, "a\xEF\xBF\xBD" "b");

  // Binary data travels as an array of byte values; 0, 255 and 10 show that a zero byte, the
  // highest value and a newline all survive the round trip.
  ASSERT_TRUE(fs_call("write_file", {{"path", (base / "raw.bin").string()}, {"data", {0, 255, 10}}}).ok);
  EXPECT_EQ(fs_call("read_file", {{"path", (base / "raw.bin").string()}}).value, json({0, 255, 10}));
  ASSERT_TRUE(fs_call("mkdir", {{"path", (base / "sub").string()}}).ok);

  auto listing = fs_call("read_dir", {{"path", base.string()}});
  ASSERT_TRUE(listing.ok) << listing.text();
  // JSON arrays compare in order, so this also expects the entries sorted by name, with the
  // non-ASCII name after the ASCII ones.
  EXPECT_EQ(listing.value, json::parse(R"([
    {"name":"bad.txt","isDirectory":false,"isFile":true,"isSymlink":false},
    {"name":"raw.bin","isDirectory":false,"isFile":true,"isSymlink":false},
    {"name":"sub","isDirectory":true,"isFile":false,"isSymlink":false},
    {"name":"设备.vt","isDirectory":false,"isFile":true,"isSymlink":false}])"));

  ASSERT_TRUE(fs_call("copy_file", {{"fromPath", file}, {"toPath", (base / "copy.vt").string()}}).ok);
  // Moves the copy into another folder under a new name, which also leaves "sub" with content for
  // the removals below.
  ASSERT_TRUE(fs_call("rename", {{"oldPath", (base / "copy.vt").string()}, {"newPath", (base / "sub" / "moved.vt").string()}}).ok);
  EXPECT_EQ(slurp(base / "sub" / "moved.vt"), "第一行\nsecond\r\n");

  // A folder with content goes only when asked to go recursively.
  auto refused = fs_call("remove", {{"path", base.string()}});
  EXPECT_NE(refused.text().find("Directory not empty"), std::string::npos) << refused.text();
  ASSERT_TRUE(fs_call("remove", {{"path", file}}).ok);
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(fs_call("remove", {{"path", base.string()}, {"options", {{"recursive", true}}}}).ok);
  EXPECT_FALSE(fs::exists(base));

  // `contains` needs to be only a part of the error text, so the words around the system's message
  // may vary.
  struct Case {
    const char* command;
    json args;
    const char* contains;
  };
  const std::string missing = (dirs.data_dir / "missing.txt").string();
  for (const auto& c : std::vector<Case>{
           {"read_text_file", {{"path", missing}}, "No such file or directory"},
           {"remove", {{"path", missing}}, "No such file or directory"},
           {"write_text_file", {{"path", missing}, {"data", "x"}, {"options", {{"create", false}}}}, "No such file or directory"},
           {"write_text_file", {{"path", missing}, {"data", 5}}, "invalid args `data`"},
           {"read_text_file", {{"path", dirs.data_dir.string()}}, "Is a directory"},
           {"exists", json::object(), "invalid args `path`"},
       }) {
    auto a = fs_call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_NE(a.text().find(c.contains), std::string::npos) << c.command << ": " << a.text();
  }
  // Neither the write with "create" false nor the one with a number as data may leave a file
  // behind.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(Fs, PathsOutsideTheProgramFoldersAreForbidden) {
  const fs::path outside_file = dirs.outside / "secret.txt";
  { std::ofstream(outside_file) << "secret"; }
  // A link inside an allowed folder that leads out of it.
  fs::create_directory_symlink(dirs.outside, dirs[BaseDir::Cache] / "escape");
  // By its text alone this path lies in the cache folder; only resolving the link shows that it
  // ends outside.
  const std::string through_link = (dirs[BaseDir::Cache] / "escape" / "secret.txt").string();
  // Begins with the download folder, but the ".." steps back to the root and from there into
  // "outside".
  const std::string climbing = (dirs[BaseDir::Download] / ".." / "outside" / "secret.txt").string();
  // The folders do answer for Home, yet it is closed to the page until the user picks it, as
  // happens at the end of this test.
  const std::string home_file = (dirs[BaseDir::Home] / "notes.txt").string();

  // `path` is the one the refusal has to name. For a command with two paths that is the forbidden
  // one: the source in the copy case, the new path in the rename case.
  struct Case {
    const char* command;
    json args;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"read_text_file", {{"path", outside_file.string()}}, outside_file.string()},
      {"read_text_file", {{"path", through_link}}, through_link},
      {"read_text_file", {{"path", climbing}}, climbing},
      {"exists", {{"path", "/etc/passwd"}}, "/etc/passwd"},
      {"mkdir", {{"path", home_file}}, home_file},
      {"write_text_file", {{"path", "relative.txt"}, {"data", "x"}}, "relative.txt"},
      {"write_text_file", {{"path", ""}, {"data", "x"}}, ""},
      {"remove", {{"path", outside_file.string()}}, outside_file.string()},
      {"read_dir", {{"path", dirs.outside.string()}}, dirs.outside.string()},
      {"copy_file", {{"fromPath", outside_file.string()}, {"toPath", (dirs.data_dir / "x").string()}}, outside_file.string()},
      {"rename", {{"oldPath", (dirs.data_dir / "x").string()}, {"newPath", home_file}}, home_file},
      {"open", {{"path", outside_file.string()}}, outside_file.string()},
  };
  for (const auto& c : cases) {
    auto a = fs_call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << c.path;
    // The message repeats the path as the page sent it, not its resolved form: "relative.txt"
    // gives "forbidden path: relative.txt".
    EXPECT_EQ(a.value, "forbidden path: " + c.path) << c.command;
  }
  // The refused removal must have left the file, and the refused mkdir must not have made anything
  // in Home.
  EXPECT_EQ(slurp(outside_file), "secret");
  EXPECT_FALSE(fs::exists(home_file));

  // Every program folder, the data directory among them, is open to the page; in the program's
  // own folder it writes only into its backup folder.
  for (auto dir : {dirs[BaseDir::Cache], dirs[BaseDir::Data], dirs[BaseDir::Document],
                   dirs[BaseDir::Download], dirs[BaseDir::Resource] / "backupData", dirs.data_dir})
    EXPECT_TRUE(fs_call("write_text_file", {{"path", (dir / "ok.txt").string()}, {"data", "ok"}}).ok) << dir;

  // What the user picked in a file dialog: that file, or that folder with its content.
  picked->add(outside_file, false);
  EXPECT_EQ(fs_call("read_text_file", {{"path", outside_file.string()}}).value, "secret");
  // A file picked alone does not open its neighbours. Asking whether one exists is an error rather
  // than false, so the answer tells nothing about the disk outside.
  EXPECT_FALSE(fs_call("exists", {{"path", (dirs.outside / "other.txt").string()}}).ok);
  picked->add(dirs[BaseDir::Home], true);
  // The same path was refused above; picking its folder is the only thing that changed.
  EXPECT_TRUE(fs_call("write_text_file", {{"path", home_file}, {"data", "mine"}}).ok);
  EXPECT_EQ(slurp(home_file), "mine");
}

// The program's own folder holds the program, the updater and the device helper, which the
// program (as root) starts: the page writes there only into its backup folder, and nowhere does
// it create, replace, rename or remove a program file.
TEST_F(Fs, ProgramFilesAndTheProgramFolderAreNeverWritten) {
  const fs::path program_folder = dirs[BaseDir::Resource];
  const fs::path helper = program_folder / "tethra.exe";
  const fs::path config = program_folder / "sys_config.toml";
  // Three ways to count as a program are set up outside the program's folder: a file with an
  // execute bit, an ELF image without one, and a folder with such a file somewhere below it.
  const fs::path tool = dirs[BaseDir::Cache] / "tool";          // an execute bit
  const fs::path image = dirs[BaseDir::Cache] / "image.bin";    // an ELF image without one
  const fs::path tools = dirs[BaseDir::Cache] / "tools";        // a folder that holds a program
  // The length of 8 is given because the text ends in a zero byte, which a plain C string would
  // drop. "\x7f" stands apart because the E after it is a hex digit.
  const std::string elf("\x7f" "ELF\x02\x01\x01\x00", 8);
  std::ofstream(helper) << "#!/bin/sh\n";
  fs::permissions(helper, fs::perms(0755));
  std::ofstream(config) << "[brand]\n";
  std::ofstream(tool) << "#!/bin/sh\n";
  // Only the owner may execute this one, so a check that looked at the bits for group or others
  // alone would miss it.
  fs::permissions(tool, fs::perms(0700));
  std::ofstream(image, std::ios::binary) << elf;
  fs::create_directories(tools / "bin");
  // The content is a plain "x" and the file lies two levels below `tools`, so only a search down
  // the tree that looks at the mode finds it.
  std::ofstream(tools / "bin" / "run") << "x";
  fs::permissions(tools / "bin" / "run", fs::perms(0755));

  auto p = [](const fs::path& x) { return x.string(); };
  const std::string script = "#!/bin/sh\nid > /tmp/owned\n";
  struct Case {
    const char* command;
    json args;
    std::string refusal;
  };
  // The two refusals show which rule applied. `helper` is executable as well, but the rule for the
  // program's folder decides first, so its message comes without the reason in brackets.
  auto in_program_folder = [](const fs::path& x) { return "forbidden path: " + x.string(); };
  auto program_file = [](const fs::path& x) {
    return "forbidden path: " + x.string() + " (a program file is never changed by the page)";
  };
  // Does not exist yet, so the refusals for it can come only from the content that is to be
  // written.
  const fs::path fresh = dirs[BaseDir::Cache] / "fresh.bin";
  const std::vector<Case> cases = {
      // Anything but the backup folder of the program's folder.
      {"write_text_file", {{"path", p(helper)}, {"data", script}}, in_program_folder(helper)},
      {"write_text_file", {{"path", p(config)}, {"data", "x"}}, in_program_folder(config)},
      {"write_text_file", {{"path", p(program_folder / "new.sh")}, {"data", script}}, in_program_folder(program_folder / "new.sh")},
      {"remove", {{"path", p(helper)}}, in_program_folder(helper)},
      {"rename", {{"oldPath", p(helper)}, {"newPath", p(dirs[BaseDir::Cache] / "h")}}, in_program_folder(helper)},
      {"rename", {{"oldPath", p(dirs.data_dir / "ok.txt")}, {"newPath", p(helper)}}, in_program_folder(helper)},
      {"copy_file", {{"fromPath", p(dirs.data_dir / "ok.txt")}, {"toPath", p(helper)}}, in_program_folder(helper)},
      {"create", {{"path", p(helper)}}, in_program_folder(helper)},
      {"open", {{"path", p(helper)}, {"options", {{"write", true}}}}, in_program_folder(helper)},
      {"mkdir", {{"path", p(program_folder / "plugins")}}, in_program_folder(program_folder / "plugins")},
      // Program files elsewhere.
      {"write_text_file", {{"path", p(tool)}, {"data", script}}, program_file(tool)},
      {"write_text_file", {{"path", p(tool)}, {"data", "x"}, {"options", {{"append", true}}}}, program_file(tool)},
      {"write_file", {{"path", p(image)}, {"data", {1, 2, 3}}}, program_file(image)},
      {"create", {{"path", p(tool)}}, program_file(tool)},
      {"open", {{"path", p(image)}, {"options", {{"write", true}, {"truncate", true}}}}, program_file(image)},
      {"remove", {{"path", p(tool)}}, program_file(tool)},
      {"remove", {{"path", p(tools)}, {"options", {{"recursive", true}}}}, program_file(tools)},
      {"rename", {{"oldPath", p(tool)}, {"newPath", p(dirs[BaseDir::Cache] / "renamed")}}, program_file(tool)},
      {"rename", {{"oldPath", p(tools)}, {"newPath", p(dirs[BaseDir::Cache] / "moved")}}, program_file(tools)},
      {"rename", {{"oldPath", p(dirs.data_dir / "ok.txt")}, {"newPath", p(tool)}}, program_file(tool)},
      {"copy_file", {{"fromPath", p(dirs.data_dir / "ok.txt")}, {"toPath", p(image)}}, program_file(image)},
      // New program files: an ELF image written or copied.
      {"write_text_file", {{"path", p(fresh)}, {"data", elf}}, program_file(fresh)},
      {"write_file", {{"path", p(fresh)}, {"data", {0x7f, 0x45, 0x4c, 0x46, 2}}}, program_file(fresh)},
      {"copy_file", {{"fromPath", p(image)}, {"toPath", p(fresh)}}, program_file(fresh)},
  };
  // The source of the rename and copy cases. It has to exist so that their refusals are about the
  // target, and it lasts through the loop because no case may succeed.
  ASSERT_TRUE(fs_call("write_text_file", {{"path", p(dirs.data_dir / "ok.txt")}, {"data", "ok"}}).ok);
  for (const auto& c : cases) {
    auto a = fs_call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(a.value, c.refusal) << c.command << " " << c.args.dump();
  }
  // Nothing was changed.
  EXPECT_EQ(slurp(helper), "#!/bin/sh\n");
  // The mask leaves just the permission bits, so the comparison shows that the execute bits
  // survived the refused writes.
  EXPECT_EQ(fs::status(helper).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(slurp(tool), "#!/bin/sh\n");
  EXPECT_EQ(slurp(image), elf);
  EXPECT_TRUE(fs::exists(tools / "bin" / "run"));
  // A refused write or copy must not leave an empty or partial file under the new name.
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(program_folder / "new.sh"));

  // Written a piece at a time, the start of an ELF image is refused too.
  auto rid = fs_call("create", {{"path", p(fresh)}});
  ASSERT_TRUE(rid.ok) << rid.text();
  // The bytes 7F 45 alone are not yet the four-byte mark of an ELF image, so they are accepted.
  EXPECT_TRUE(fs_call("write", {{"rid", rid.value}, {"data", "\x7f" "E"}}).ok);
  // With the two bytes already in the file this piece would make 7F 45 4C 46. It is refused as a
  // whole, and nothing of it reaches the file.
  EXPECT_EQ(fs_call("write", {{"rid", rid.value}, {"data", "LF\x02"}}).value, program_file(fresh));
  // The id stays usable after the refusal, and writing goes on at the third byte. The file becomes
  // 7F, E, x, t, which is no ELF image.
  EXPECT_TRUE(fs_call("write", {{"rid", rid.value}, {"data", "xt"}}).ok);
  // Closed before the file is read back, so the comparison sees its final content.
  ASSERT_TRUE(shell.call("plugin:resources|close", {{"rid", rid.value}}).ok);
  EXPECT_EQ(slurp(fresh), "\x7f" "Ext");

  // The page's own uses: its backups in the program folder, reading the program's files.
  const fs::path backup = program_folder / "backupData" / "2026-01-01" / "devices.vt";
  ASSERT_TRUE(fs_call("mkdir", {{"path", p(backup.parent_path())}, {"options", {{"recursive", true}}}}).ok);
  EXPECT_TRUE(fs_call("write_text_file", {{"path", p(backup)}, {"data", "backup"}}).ok);
  EXPECT_EQ(fs_call("read_text_file", {{"path", p(backup)}}).value, "backup");
  // The write to this same file was refused above: in the program's folder reading is open where
  // writing is not.
  EXPECT_EQ(fs_call("read_text_file", {{"path", p(config)}}).value, "[brand]\n");
  // Removing a tree here is allowed because it lies in the backup folder and holds no program
  // file.
  EXPECT_TRUE(fs_call("remove", {{"path", p(program_folder / "backupData" / "2026-01-01")}, {"options", {{"recursive", true}}}}).ok);
}

// What is opened is the path as checked: a link inside an allowed folder, dangling or not,
// leads nowhere outside, and a NUL never cuts a path short.
TEST_F(Fs, LinksThatLeadOutAndNulCharactersAreRefused) {
  const fs::path cache = dirs[BaseDir::Cache];
  const fs::path target = dirs.outside / "planted.txt";  // does not exist
  // Opening this link for creation in the ordinary way would make planted.txt outside the allowed
  // folders, although the link's own name lies in the cache folder.
  fs::create_symlink(target, cache / "dangling");
  fs::create_symlink(dirs.outside / "newdir", cache / "dangling-dir");
  fs::create_directory_symlink(dirs.outside, cache / "out");
  auto p = [](const fs::path& x) { return x.string(); };
  const std::string dangling = p(cache / "dangling");
  // `path` is again the path as sent. The refusal names the link and does not show where it leads.
  struct Case {
    const char* command;
    json args;
    std::string path;
  };
  for (const auto& c : std::vector<Case>{
           {"create", {{"path", dangling}}, dangling},
           {"open", {{"path", dangling}, {"options", {{"write", true}, {"create", true}}}}, dangling},
           {"open", {{"path", dangling}, {"options", {{"append", true}, {"create", true}}}}, dangling},
           {"write_text_file", {{"path", dangling}, {"data", "x"}, {"options", {{"append", true}}}}, dangling},
           {"write_text_file", {{"path", dangling}, {"data", "x"}}, dangling},
           {"write_file", {{"path", dangling}, {"data", {1}}}, dangling},
           {"copy_file", {{"fromPath", p(dirs.data_dir / "a.txt")}, {"toPath", dangling}}, dangling},
           {"mkdir", {{"path", p(cache / "dangling-dir" / "sub")}, {"options", {{"recursive", true}}}}, p(cache / "dangling-dir" / "sub")},
           {"write_text_file", {{"path", p(cache / "out" / "x.txt")}, {"data", "x"}}, p(cache / "out" / "x.txt")},
           {"write_text_file", {{"path", p(cache) + std::string("/a\0b", 4)}, {"data", "x"}}, p(cache) + std::string("/a\0b", 4)},
           {"read_text_file", {{"path", p(cache) + std::string("/a\0b", 4)}}, p(cache) + std::string("/a\0b", 4)},
       }) {
    // The copy case names a source that does not exist and still expects the refusal, so the
    // target is checked before the missing source is reported. The strings with a NUL are built
    // with a length of 4, otherwise they would end at "/a" before reaching the service.
    auto a = fs_call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(a.value, "forbidden path: " + c.path) << c.command << " " << c.args.dump();
  }
  // The targets are looked up by their own paths, because the question is whether something was
  // made at the far end of a link.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(dirs.outside / "newdir"));
  EXPECT_FALSE(fs::exists(dirs.outside / "x.txt"));
  // A path cut at its NUL would have created this file.
  EXPECT_FALSE(fs::exists(cache / "a"));

  // The links themselves are names in an allowed folder: seen as links, removable.
  auto listing = fs_call("read_dir", {{"path", p(cache)}});
  ASSERT_TRUE(listing.ok) << listing.text();
  // "dangling" sorts before "dangling-dir" and "out". It is neither a file nor a directory because
  // the entry describes the link itself.
  EXPECT_EQ(listing.value[0], json::parse(R"({"name":"dangling","isDirectory":false,"isFile":false,"isSymlink":true})"));
  // The link's own name is what counts here; following it would give false, since its target is
  // missing.
  EXPECT_EQ(fs_call("exists", {{"path", dangling}}).value, true);
  EXPECT_TRUE(fs_call("remove", {{"path", dangling}}).ok);
  // Asks about the link without following it. fs::exists would say false even if the dangling link
  // were still there.
  EXPECT_FALSE(fs::is_symlink(cache / "dangling"));

  // A link that stays inside the folders is followed.
  fs::create_symlink(dirs.data_dir / "inside.txt", cache / "inside");
  // inside.txt does not exist yet either. What differs from the refused links is that the target
  // lies in the data directory, so the write may create it.
  EXPECT_TRUE(fs_call("write_text_file", {{"path", p(cache / "inside")}, {"data", "kept"}}).ok);
  EXPECT_EQ(slurp(dirs.data_dir / "inside.txt"), "kept");
  // The write must go to the file behind the link and not put a plain file in the link's place.
  EXPECT_TRUE(fs::is_symlink(cache / "inside"));
}

// One thread reads the file over and over while the page's command replaces it. A write in place
// would at some moment show a short or mixed file; a replacement in one step shows the whole old
// or the whole new content.
TEST_F(Fs, AReplacedFileIsNeverSeenHalfWritten) {
  const fs::path file = dirs[BaseDir::Document] / "big.txt";
  // One MiB each, to give a write in place enough time to be caught. The sizes are equal, so a mix
  // of both texts would have the right length and is found only by comparing the content.
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  // The file must exist before the reader starts, because slurp gives an empty string for a
  // missing file and that would count as torn.
  ASSERT_TRUE(fs_call("write_text_file", {{"path", file.string()}, {"data", a}}).ok);
  // Set by hand so that the check after the loop can tell a kept mode from a newly made one.
  fs::permissions(file, fs::perms(0640));

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::string seen = slurp(file);
      ++reads;
      if (seen.size() != a.size() || (seen != a && seen != b)) ++torn;
    }
  });
  // Even rounds write b and odd rounds write a. The file starts with a, so each round changes the
  // content, and the last one, 19, leaves a.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(fs_call("write_text_file", {{"path", file.string()}, {"data", i % 2 ? a : b}}).ok);
  // The reader ends only on this flag, so it has to be set before the join.
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  // The replacement keeps the file's mode and leaves no temporary file behind.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0640));
  // Only big.txt may be in the folder; a leftover temporary file would make the count 2. The link
  // is added after this, since it would be counted too.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // Through a link, the file it names is replaced and the link stays.
  fs::create_symlink(file, file.parent_path() / "link.txt");
  ASSERT_TRUE(fs_call("write_text_file", {{"path", (file.parent_path() / "link.txt").string()}, {"data", "via link"}}).ok);
  // Replacing the link's own name would have turned it into a plain file and left big.txt with its
  // old content.
  EXPECT_TRUE(fs::is_symlink(file.parent_path() / "link.txt"));
  EXPECT_EQ(slurp(file), "via link");
}

TEST_F(Fs, OpenFilesAndLineReadersByResourceId) {
  const std::string file = (dirs[BaseDir::Cache] / "log.txt").string();
  auto rid = fs_call("create", {{"path", file}});
  ASSERT_TRUE(rid.ok) << rid.text();
  // The answer is the number of bytes written: three letters and the newline.
  EXPECT_EQ(fs_call("write", {{"rid", rid.value}, {"data", "one\n"}}).value, 4);
  // The same command also takes byte values; 74 77 6F 0A is "two" and a newline.
  EXPECT_EQ(fs_call("write", {{"rid", rid.value}, {"data", {0x74, 0x77, 0x6f, 0x0a}}}).value, 4);
  ASSERT_TRUE(shell.call("plugin:resources|close", {{"rid", rid.value}}).ok);
  // Once closed, an id is refused with its own number in the message.
  EXPECT_EQ(fs_call("write", {{"rid", rid.value}, {"data", "x"}}).value,
            "resource id " + rid.value.dump() + " is invalid");
  EXPECT_EQ(slurp(file), "one\ntwo\n");

  auto appender = fs_call("open", {{"path", file}, {"options", {{"append", true}}}});
  ASSERT_TRUE(appender.ok) << appender.text();
  ASSERT_TRUE(fs_call("write", {{"rid", appender.value}, {"data", "three"}}).ok);
  ASSERT_TRUE(shell.call("plugin:resources|close", {{"rid", appender.value}}).ok);
  // Without "create" in its options, open does not make a missing file.
  auto missing = fs_call("open", {{"path", file + ".none"}});
  EXPECT_NE(missing.text().find("No such file or directory"), std::string::npos);

  // Lines come in batches until the reader is done; then its id is gone.
  std::string many;
  // The endings are "\r\n", but the lines checked below are the bare "0" and "1499", so the reader
  // takes off both characters.
  for (int i = 0; i < 1500; ++i) many += std::to_string(i) + "\r\n";
  ASSERT_TRUE(fs_call("write_text_file", {{"path", file}, {"data", many}}).ok);
  auto reader = fs_call("read_text_file_lines", {{"path", file}});
  ASSERT_TRUE(reader.ok);
  std::vector<std::string> lines;
  // The limit of 5 calls keeps a reader that never reports its end from looping forever. It also
  // means that 1500 lines must arrive in batches averaging at least 300.
  for (int calls = 0; calls < 5; ++calls) {
    auto next = fs_call("read_text_file_lines_next", {{"rid", reader.value}});
    ASSERT_TRUE(next.ok) << next.text();
    // Collected before "done" is looked at, because the answer that reports the end may still
    // carry lines.
    for (auto& l : next.value["lines"]) lines.push_back(l);
    if (next.value["done"] == true) break;
  }
  ASSERT_EQ(lines.size(), 1500u);
  EXPECT_EQ(lines.front(), "0");
  EXPECT_EQ(lines.back(), "1499");
  // Nobody closed the reader: reporting the end has already released its id, so one more call
  // fails.
  EXPECT_FALSE(fs_call("read_text_file_lines_next", {{"rid", reader.value}}).ok);
}

}  // namespace
