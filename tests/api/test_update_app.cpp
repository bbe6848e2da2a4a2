// The update's road to the updater: the file version of a package executable, the download from
// service-sim into a temporary profile folder with its refusals, the unpacking with its hostile
// entries, and the hand-over with its failures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "api/update_app.hpp"
#include "platform/file_version.hpp"
#include "platform/process.hpp"
#include "service_sim/zip.hpp"
#include "services/service_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

using namespace vantrel_iphone_lib;
using namespace service_test;
namespace update_app = api::update_app;
namespace fs = std::filesystem;
using service_sim::ZipEntry;

namespace {

// A file that cannot be opened reads as an empty string, so comparing with a text that is not
// empty also shows that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary that closes at the end of its statement, so the file is complete when
// the function returns.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The method is the ZIP format's number; 8 is deflate and 0 stores the data as it is.
ZipEntry entry(std::string name, std::string data, std::uint16_t method = 8) {
  ZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  return e;
}

// Paths are relative to the folder and sorted, since directory order is not defined. The error
// code keeps a missing folder from throwing: it lists as empty, so a test that needs the folder
// itself has to check for it separately.
std::vector<std::string> folder_listing(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(folder, ec)) out.push_back(fs::relative(e.path(), folder).string());
  std::ranges::sort(out);
  return out;
}

TEST(FileVersion, ReadsTheSectionWithoutRunningTheFile) {
  vantrel_test::TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> expected;
  };
  std::vector<Case> cases = {
      {"3.5.60.0 loses its last .0", service_sim::make_versioned_elf("3.5.60.0"), "3.5.60"},
      {"3.5.0.0 loses one .0", service_sim::make_versioned_elf("3.5.0.0"), "3.5.0"},
      {"3.5.60.1 stays", service_sim::make_versioned_elf("3.5.60.1"), "3.5.60.1"},
      {"a section without the signature", service_sim::make_versioned_elf("no version"), std::nullopt},
      {"not an ELF file", "#!/bin/sh\necho hi\n", std::nullopt},
      {"a cut ELF header", service_sim::make_versioned_elf("3.5.60.0").substr(0, 40), std::nullopt},
  };
  for (const auto& c : cases) {
    // Each row overwrites the same file, which is not made executable: the version has to come
    // from its bytes.
    write_file(dir.path() / "exe", c.bytes);
    EXPECT_EQ(update_app::read_file_version(dir.path() / "exe"), c.expected) << c.name;
  }
  EXPECT_EQ(update_app::read_file_version(dir.path() / "missing"), std::nullopt);
  // The program's own build carries its version.
  auto own = vantrel_test::built_program("vantrel_iphone");
  EXPECT_EQ(update_app::read_file_version(own), "3.5.59") << own;
}

class UpdateDownload : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Begins with the defaults, so a setting not replaced here keeps its real behaviour.
    auto s = update_app::default_update_settings();
    s.profile_dir = [this] { return Result<fs::path>(profile.path()); };
    s.executable_path = [this] { return Result<fs::path>(install.path() / "vantrel_iphone"); };
    // Reads the member at each call, so a test can change the free space between two downloads.
    s.available_space = [this](const fs::path&) { return Result<std::uint64_t>(available); };
    s.delete_retry_pause = 10ms;
    // A stalled answer ends after the connect time-out and the idle limit together: both short,
    // yet far above a local handshake on a loaded machine.
    s.connect_timeout = 5s;
    s.idle_limit = 3s;
    // Only notes the code and returns, so unlike a real exit the caller's next statements still
    // run.
    s.exit_program = [this](int code) { exits.push_back(code); };
    s.show_box = [this](const platform::MessageBox& box) {
      boxes.push_back(box.text);
      return std::optional<platform::BoxAnswer>(box_answer);
    };
    update_app::use_update_settings(s);
  }
  void TearDown() override {
    update_app::use_update_settings(update_app::default_update_settings());
    ServiceTest::TearDown();
  }

  update_app::DownloadResult download(const std::string& url, const std::string& version = "3.5.60") {
    return run(update_app::download_update_package(url, version));
  }
  // Packs the entries, publishes them on the simulator under the given name and returns the
  // address to fetch.
  std::string serve(const std::vector<ZipEntry>& entries, const std::string& name = "pkg.zip") {
    auto zip = service_sim::write_zip(entries);
    EXPECT_TRUE(zip) << zip.error().message;
    sim->add_archive(name, *zip);
    return sim->archive_url(name);
  }
  fs::path folder() const { return profile.path() / ".iphoneUpdateFiles"; }
  // Counts the requests that reached the service, answered or not. Zero therefore means that a
  // refusal came before any request.
  std::size_t downloads() const {
    std::size_t n = 0;
    for (auto& r : sim->requests(Service::api))
      if (r.request.path.starts_with("/download/")) ++n;
    return n;
  }

  vantrel_test::TempDir profile;
  vantrel_test::TempDir install;
  std::uint64_t available = 8ull << 30;
  std::vector<int> exits;
  std::vector<std::string> boxes;
  // The user dismisses the box unless a test says otherwise.
  platform::BoxAnswer box_answer = platform::BoxAnswer::cancel;
};

TEST_F(UpdateDownload, UnpacksEveryMethodAndFolderAndDeletesTheArchive) {
  std::string text(30000, 'x');
  // Changes each fifth character, so the data is neither one long run nor random: positions 0, 5
  // and 10 become 'a', 'f' and 'k'. The packing methods have something to compress, and a
  // misplaced piece shows up in the comparison.
  for (std::size_t i = 0; i < text.size(); i += 5) text[i] = static_cast<char>('a' + i % 26);
  ZipEntry folder_entry = entry("a/", "", 0);
  folder_entry.kind = ZipEntry::Kind::directory;
  ZipEntry empty_folder = entry("empty/", "", 0);
  empty_folder.kind = ZipEntry::Kind::directory;
  // The methods are stored (0), deflate (8), bzip2 (12) and Zstandard (93). "a/b/" has no entry of
  // its own, so the unpacking has to make missing parent folders, and the "." parts of
  // "./x/./y.txt" have to drop out.
  auto url = serve({entry("stored.txt", text, 0), entry("deflate.txt", text, 8), entry("bzip2.txt", text, 12),
                    entry("zstd.txt", text, 93), folder_entry, entry("a/b/c.txt", "abc"), empty_folder,
                    entry("./x/./y.txt", "y")});
  auto r = download(url);
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.message, "下载成功");
  for (auto name : {"stored.txt", "deflate.txt", "bzip2.txt", "zstd.txt"}) EXPECT_EQ(read_file(folder() / name), text) << name;
  EXPECT_EQ(read_file(folder() / "a/b/c.txt"), "abc");
  EXPECT_EQ(read_file(folder() / "x/y.txt"), "y");
  EXPECT_TRUE(fs::is_directory(folder() / "empty"));
  EXPECT_FALSE(fs::exists(folder() / "vantrel-3.5.60.zip")) << "the archive is deleted after unpacking";
}

TEST_F(UpdateDownload, HostileNamesAndLinksAreSkippedAndTheRestUnpacked) {
  ZipEntry link = entry("link", "/etc/passwd", 0);
  // Were "dir" made as a link to /tmp, the later entry "dir/inside.txt" would be written through
  // it, outside the update folder.
  link.kind = ZipEntry::Kind::symlink;
  ZipEntry folder_link = entry("dir", "/tmp", 0);
  folder_link.kind = ZipEntry::Kind::symlink;
  // The names try parent steps, backslashes, absolute paths, a drive letter and a climb from
  // inside ("a/../../evil.exe"). The explicit length keeps the NUL in the name; without it the
  // string would stop at "ok.txt" and test nothing.
  auto url = serve({entry("../evil.exe", "e"), entry("\\evil.exe", "e"), entry("/abs.exe", "e"),
                    entry("C:\\evil.exe", "e"), entry(std::string("ok.txt\0/../../evil", 19), "e"),
                    entry("a/../../evil.exe", "e"), link, folder_link, entry("dir/inside.txt", "i"),
                    entry("good.txt", "g")});
  auto r = download(url);
  EXPECT_TRUE(r.success) << "skipped names leave a success: " << r.message;
  // The full list is compared, so a name cut at its NUL and unpacked as "ok.txt" would show up
  // here as well.
  EXPECT_EQ(folder_listing(folder()), (std::vector<std::string>{"dir", "dir/inside.txt", "good.txt"}));
  // One step up from the update folder is the profile, which the listing above does not cover.
  EXPECT_FALSE(fs::exists(profile.path() / "evil.exe"));
  EXPECT_FALSE(fs::is_symlink(folder() / "dir")) << "a link in the archive is never made";
}

TEST_F(UpdateDownload, AnEntryThatCannotBeUnpackedEmptiesTheFolder) {
  struct Case {
    std::string name;
    ZipEntry bad;
  };
  // Method 14 is LZMA, which the unpacking does not support.
  ZipEntry lzma = entry("lzma.txt", "data", 14);
  ZipEntry locked = entry("locked.txt", "data", 0);
  locked.encrypted = true;
  ZipEntry bad_crc = entry("crc.txt", std::string(5000, 'c'), 8);
  // The data itself is intact and only the recorded checksum differs, so the entry can be unpacked
  // and fails at the comparison.
  bad_crc.crc = 1234;
  for (const auto& c : std::vector<Case>{{"an unsupported method", lzma}, {"an encrypted entry", locked},
                                         {"a wrong CRC", bad_crc}}) {
    // A new capture for each row, so a line logged by an earlier row cannot satisfy this one.
    vantrel_test::LogCapture log;
    std::string archive = c.name + ".zip";
    // The name becomes part of an address, where a blank may not stand.
    std::ranges::replace(archive, ' ', '-');
    // The bad entry sits between two good ones, so "first.txt" may already be on disk when the
    // failure comes and has to be removed again. A hostile name is merely skipped; a broken entry
    // fails the whole update.
    auto url = serve({entry("first.txt", "1"), c.bad, entry("last.txt", "2")}, archive);
    auto r = download(url);
    EXPECT_FALSE(r.success) << c.name;
    EXPECT_EQ(r.code, 500) << c.name;
    EXPECT_EQ(r.message, "解压更新文件失败") << c.name;
    // The folder stays and only its contents go.
    EXPECT_TRUE(fs::is_directory(folder())) << c.name;
    EXPECT_TRUE(folder_listing(folder()).empty()) << c.name << ": nothing half-made stays for a later check";
    EXPECT_TRUE(log.contains("解压失败: ") || log.contains("[错误] 文件复制失败: ")) << c.name;
  }
}

TEST_F(UpdateDownload, RefusalsLeaveTheFolderAsItWas) {
  write_file(folder() / "vantrel_iphone", "the package already there");
  auto untouched = [&] { return read_file(folder() / "vantrel_iphone") == "the package already there"; };
  auto good = serve({entry("new.txt", "n")});

  // 1024 MiB less 10 MiB is 1014 MiB, just under the limit.
  available = (1ull << 30) - (1ull << 20) * 10;  // 0.99 GiB
  auto r = download(good);
  EXPECT_EQ(r.message, "磁盘空间不足");
  EXPECT_EQ(r.result, "磁盘空间不足");
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(downloads(), 0u);
  EXPECT_TRUE(untouched());
  // Exactly the limit from here on, so the later refusals have other causes, and the last download
  // shows that 1 GiB is enough.
  available = 1ull << 30;

  // The version becomes part of the archive's file name, so separators, a NUL and ".." are
  // refused.
  for (const std::string& version : std::vector<std::string>{"../x", "a/b", "a\\b", std::string("a\0b", 3), ".."}) {
    r = download(good, version);
    EXPECT_EQ(r.message, "保存文件失败") << version;
  }
  EXPECT_EQ(downloads(), 0u) << "a bad version is refused before any fetch";

  std::string http = good;
  // Replaces the five letters of "https", so the address differs in its scheme only.
  http.replace(0, 5, "http");
  r = download(http);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(downloads(), 0u);

  r = download(sim->archive_url("missing.zip"));
  EXPECT_EQ(r.message, "请检测网络环境是否正常");
  EXPECT_TRUE(untouched());

  service_sim::Fault cut;
  // The answer breaks off early. The package already there must survive, so the folder may be
  // replaced only once the download is complete.
  cut.truncate = 10;
  sim->set_fault(Service::api, "/download/pkg.zip", cut);
  r = download(good);
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(untouched());
  service_sim::Fault stall;
  stall.stall = true;
  // The faults have no limit on their uses, so the cut one has to go before the stall is set.
  sim->clear_faults();
  sim->set_fault(Service::api, "/download/pkg.zip", stall);
  r = download(good);
  EXPECT_FALSE(r.success) << "a stalled download ends at its idle limit";
  EXPECT_TRUE(untouched());
  // Lists the whole profile, because a partial download would lie beside the update folder and not
  // in it.
  EXPECT_EQ(folder_listing(profile.path()), (std::vector<std::string>{".iphoneUpdateFiles", ".iphoneUpdateFiles/vantrel_iphone"}))
      << "no partial file is left beside the folder";

  sim->clear_faults();
  r = download(good);
  EXPECT_TRUE(r.success) << "exactly 1 GiB passes: " << r.message;
  // A successful update replaces the folder's contents: the old "vantrel_iphone" is gone, not
  // mixed with the new files.
  EXPECT_EQ(folder_listing(folder()), (std::vector<std::string>{"new.txt"}));
}

TEST_F(UpdateDownload, AMissingUpdaterLogsItsCodeAndShowsTheHint) {
  vantrel_test::LogCapture log;
  // The install folder is empty, so there is no updater to start. Code 2 is the system's number
  // for a file that was not found.
  update_app::start_updater();
  EXPECT_TRUE(log.contains("Error launching application. Error code: 2"));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], update_app::kHintText);
  EXPECT_TRUE(exits.empty()) << "a dismissed box returns";
  // The updater is still missing, so the forced hand-over meets the same failure; only the answer
  // to the box has changed.
  box_answer = platform::BoxAnswer::ok;
  update_app::hand_over_forced_update();
  EXPECT_EQ(exits, std::vector<int>{0}) << "OK on the box ends the program";
}

TEST_F(UpdateDownload, TheUpdaterOutlivesItsStarterAndOnlyExactHelperNamesEnd) {
  // A stand-in updater that notes it ran, in a session of its own.
  const fs::path marker = install.path() / "ran";
  // It writes the note aside and renames it in, so the test never reads it half written.
  write_file(install.path() / "tools" / "updater", "#!/bin/sh\nsleep 1\necho $(ps -o sid= $$) > '" + marker.string() +
                                                      ".part' && mv '" + marker.string() + ".part' '" + marker.string() + "'\n");
  fs::permissions(install.path() / "tools" / "updater", fs::perms::owner_all);
  if (::geteuid() != 0) GTEST_SKIP() << "the direct start needs root; elsewhere the elevation prompt starts it";

  // The helper's image name ends exactly, another letter case does not. (A name of this test's
  // own, so that the helpers of other programs on the machine are left alone.)
  const std::string image = "helper-" + std::to_string(::getpid()) + ".exe";
  std::string upper_image = image;
  // The cast matters because std::toupper is undefined for a negative char.
  for (auto& c : upper_image) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto s = update_app::update_settings();
  s.helper_image = image;
  update_app::use_update_settings(s);
  auto sleeper = platform::find_program("sleep");
  ASSERT_TRUE(sleeper);
  // Copies of "sleep" under the two names give live processes whose image names differ only in
  // letter case.
  for (const auto& name : {image, upper_image}) fs::copy_file(*sleeper, install.path() / name);
  // Thirty seconds is well beyond the waits below, so a process that ends early was ended by
  // force.
  auto lower = platform::spawn({.program = (install.path() / image).string(), .args = {"30"}});
  auto upper = platform::spawn({.program = (install.path() / upper_image).string(), .args = {"30"}});
  ASSERT_TRUE(lower && upper);

  update_app::start_updater();
  // The exit is only recorded, which is why the test can go on to look at the processes.
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(lower->wait_for(5s).has_value()) << "the helper is ended";
  // No value means that the process was still running after 200 ms.
  EXPECT_FALSE(upper->wait_for(200ms).has_value()) << "its name in capitals is another program";
  (void)upper->signal(SIGKILL);
  // Collects the ended process, so that no zombie is left behind.
  upper->wait();
  // Looks up to 100 times at 50 ms intervals, about five seconds, which leaves room for the
  // script's own second of sleep.
  for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(marker)) << "the updater ran";
  // getsid(0) is the test's own session. A different number shows that the updater was detached
  // from it.
  EXPECT_NE(std::stoi(read_file(marker)), ::getsid(0)) << "in a session of its own, so it outlives the program";
}

}  // namespace
