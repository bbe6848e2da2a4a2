// The configuration files: the brand check of sys_config.toml, the data directory, config.toml
// with its defaults, and the configuration commands, in a working directory and data home of
// their own.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/brand.hpp"
#include "config/command.hpp"
#include "config/config.hpp"
#include "config/data_dir.hpp"
#include "config/service.hpp"
#include "platform/process.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

using namespace vantrel_iphone_lib;
namespace fs = std::filesystem;

namespace {

// The compact JSON answer for default settings. Tests that store other values also use it to
// recognise a fall back to the defaults.
constexpr const char* kDefaultsJson = R"({"input":{"switch":true},"mode":{"hid":false}})";

// Reads in binary mode so that comparisons are byte for byte. A missing file gives an empty
// string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole content, but does not create parent folders. The temporary stream is closed
// at the end of the statement, so the next read sees the full text.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Points two process-wide settings at temporary folders: the working directory, where
// sys_config.toml is looked for, and XDG_DATA_HOME, under which the data directory is made. Since
// both belong to the process, tests with this fixture cannot run side by side in threads.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(work_.path());
    // The value is copied into a string because the pointer from getenv may no longer hold it
    // after setenv. No value stays nullopt, which is different from an empty one.
    if (const char* v = std::getenv("XDG_DATA_HOME")) old_data_home_ = v;
    ::setenv("XDG_DATA_HOME", data_home_.path().c_str(), 1);
  }
  void TearDown() override {
    // Leaves the temporary folder before work_ is destroyed, which happens after TearDown.
    fs::current_path(old_cwd_);
    // A variable that was not set before has to be removed again; setting it to an empty string
    // would be a different state.
    if (old_data_home_)
      ::setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }

  void sys_config(const std::string& text) { write_file(work_.path() / "sys_config.toml", text); }
  // The code goes into the TOML text without escaping, so it must not hold quotes or backslashes.
  void brand(const std::string& code) { sys_config("[brand]\nbrand_code = \"" + code + "\"\n"); }

  // The data directory this test program gets for a brand code.
  fs::path data_dir(const std::string& code) const {
    // The directory name depends on the name of the running program, so it is computed from the
    // executable instead of being written out. For a program called "app" and the code QBRTN4K2PX
    // it ends in app_qbrtn4k2px. Nothing is created here.
    return data_home_.path() /
           config::data_dir_name(platform::executable_path()->filename().string(), code);
  }
  // The default code is the one most tests pass to brand(); a test with another code must name it
  // here too.
  fs::path settings(const std::string& code = "QBRTN4K2PX") const {
    return data_dir(code) / "config.toml";
  }

  vantrel_test::TempDir work_;
  vantrel_test::TempDir data_home_;
  fs::path old_cwd_;
  std::optional<std::string> old_data_home_;
};

}  // namespace

TEST_F(ConfigFiles, BrandCodeChecks) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no sys_config.toml
    std::string result;               // the code, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "系统配置错误: No such file or directory (os error 2)", false},
      {"valid", "[brand]\nbrand_code = \"QBRTN4K2PX\"\n", "QBRTN4K2PX", true},
      {"other content ignored", "[x]\ny = 1\n[brand]\nbrand_code = \"3XHQ8F6ZRD\"\nz = 2\n",
       "3XHQ8F6ZRD", true},
      {"no brand_code", "[brand]\n", "系统配置错误: missing field `brand_code`", false},
      {"no brand", "title = 1\n", "系统配置错误: missing field `brand`", false},
      {"brand not a table", "brand = \"x\"\n",
       "系统配置错误: invalid type: string \"x\", expected struct BrandConfig", false},
      {"code not a string", "[brand]\nbrand_code = 5\n",
       "系统配置错误: invalid type: integer `5`, expected a string", false},
      {"lower case", "[brand]\nbrand_code = \"qbrtn4k2px\"\n", "品牌编码不存在:qbrtn4k2px", false},
      {"trailing blank", "[brand]\nbrand_code = \"QBRTN4K2PX \"\n", "品牌编码不存在:QBRTN4K2PX ",
       false},
      {"not UTF-8", "[brand]\nbrand_code = \"\xff\"\n",
       "系统配置错误: stream did not contain valid UTF-8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the previous case, so that a case without one really starts without it.
    // Removing a file that is not there is no error.
    fs::remove(work_.path() / "sys_config.toml");
    if (c.file) sys_config(*c.file);
    auto code = config::service::load_brand_code();
    ASSERT_EQ(code.has_value(), c.ok);
    // The assertion above ties has_value() to c.ok, so each branch reads the member that exists.
    EXPECT_EQ(c.ok ? *code : code.error().message, c.result);
    // The command passes on no error text: a failure of any case here is an empty string, a valid
    // code is the nested JSON object.
    EXPECT_EQ(config::command::read_sys_config(),
              c.ok ? R"({"brand":{"brand_code":")" + c.result + R"("}})" : "");
  }
  // Only the prefix is checked for broken TOML, since the rest of the message is the parser's own
  // text.
  sys_config("[brand\nbrand_code = \n");
  auto broken = config::service::load_brand_code();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("系统配置错误: ")) << broken.error().message;
}

TEST(BrandTable, NineCodesWithTheirNames) {
  EXPECT_EQ(config::brand_table().size(), 9u);
  EXPECT_EQ(config::brand_name("QBRTN4K2PX"), "万澜苹果投屏签名版");
  EXPECT_EQ(config::brand_name("5NVB9K2XFH"), "zelto pro");
  EXPECT_EQ(config::brand_name("G2TYM7P9SK"), "Ostrima");
  // The lookup is case-sensitive, and a code it does not find gives an empty name.
  EXPECT_EQ(config::brand_name("g2tym7p9sk"), "");
  EXPECT_EQ(config::brand_name(""), "");
}

TEST(DataDirName, StemUnderscoreAndLowerCaseCode) {
  EXPECT_EQ(config::data_dir_name("App.EXE", "QBRTN4K2PX"), "App_qbrtn4k2px");
  EXPECT_EQ(config::data_dir_name("vantrel_iphone", "D7PLQ3W8ZA"), "vantrel_iphone_d7plq3w8za");
  // Only the last extension is dropped: "a.exe.exe" keeps its first ".exe". An empty program name
  // still gets the underscore.
  EXPECT_EQ(config::data_dir_name("a.exe.exe", "3XHQ8F6ZRD"), "a.exe_3xhq8f6zrd");
  EXPECT_EQ(config::data_dir_name("", "5NVB9K2XFH"), "_5nvb9k2xfh");
}

TEST_F(ConfigFiles, DataDirectoryIsCreatedUnderTheDataHome) {
  brand("M4GZV7N1QE");
  auto dir = config::app_data_dir();
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(fs::path(*dir), data_dir("M4GZV7N1QE"));
  EXPECT_TRUE(fs::is_directory(*dir));
  // Checked against a literal as well, because data_dir() uses data_dir_name() itself and would
  // follow a mistake in it.
  EXPECT_TRUE(fs::path(*dir).filename().string().ends_with("_m4gzv7n1qe"));

  // The directory was found a moment ago, so the error shows that sys_config.toml is read again on
  // each call.
  fs::remove(work_.path() / "sys_config.toml");
  EXPECT_EQ(config::app_data_dir().error().message,
            "系统配置错误: No such file or directory (os error 2)");
}

TEST_F(ConfigFiles, MissingSettingsAreWrittenAsDefaults) {
  brand("QBRTN4K2PX");
  EXPECT_EQ(config::command::read_config(), kDefaultsJson);
  EXPECT_EQ(read_file(settings()), "[input]\nswitch = true\n\n[mode]\nhid = false\n");
}

TEST_F(ConfigFiles, ReadingSettingsFiles) {
  brand("QBRTN4K2PX");
  // The folder must exist before the loop, because write_file does not create it and nothing has
  // read the settings yet.
  fs::create_directories(data_dir("QBRTN4K2PX"));
  struct Case {
    const char* name;
    std::string file;
    std::string answer;
    bool rewritten;
  };
  // An absent section or an empty file is filled with defaults in the answer only, and the file
  // stays as it was. A file that cannot be read as settings is replaced by the defaults on disk. A
  // section that is present but lacks its key counts as unreadable, unlike a section that is
  // absent.
  const Case cases[] = {
      {"only mode", "[mode]\nhid = true\n", R"({"input":{"switch":true},"mode":{"hid":true}})", false},
      {"both", "[input]\nswitch = false\n[mode]\nhid = true\n",
       R"({"input":{"switch":false},"mode":{"hid":true}})", false},
      {"unknown table ignored", "[extra]\nx = 1\n[input]\nswitch = false\n",
       R"({"input":{"switch":false},"mode":{"hid":false}})", false},
      {"input without switch", "[input]\n", kDefaultsJson, true},
      {"switch as text", "[input]\nswitch = \"yes\"\n", kDefaultsJson, true},
      {"key twice", "[mode]\nhid = true\nhid = false\n", kDefaultsJson, true},
      {"not TOML", "[input\n", kDefaultsJson, true},
      {"not UTF-8", "[input]\nswitch = true # \xff\n", kDefaultsJson, true},
      {"empty file", "", kDefaultsJson, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(settings(), c.file);
    EXPECT_EQ(config::command::read_config(), c.answer);
    // Compares the bytes on disk with what the case wrote, so even a rewrite with the same meaning
    // but another layout would show.
    EXPECT_EQ(read_file(settings()) != c.file, c.rewritten);
  }
}

TEST_F(ConfigFiles, WriteConfigCommand) {
  brand("QBRTN4K2PX");
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> answer;  // nullopt: rejected, file unchanged
  };
  const Case cases[] = {
      {"empty object gives defaults", "{}", kDefaultsJson},
      {"input only", R"({"input":{"switch":false}})", R"({"input":{"switch":false},"mode":{"hid":false}})"},
      {"page's own sections dropped", R"( {"theme":{"dark":1},"mode":{"hid":true},"input":{"switch":false}} )",
       R"({"input":{"switch":false},"mode":{"hid":true}})"},
      {"not JSON", "switch=false", std::nullopt},
      {"characters after the value", R"({"input":{"switch":false}} x)", std::nullopt},
      {"wrong type", R"({"input":{"switch":1}})", std::nullopt},
      {"missing key in a section", R"({"mode":{}})", std::nullopt},
      {"key twice", R"({"mode":{"hid":true,"hid":false}})", std::nullopt},
      {"not an object", "[true,false]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both switches on is neither the default nor the expected answer of any accepted case, so a
    // write that did nothing cannot pass.
    config::command::write_config(R"({"input":{"switch":true},"mode":{"hid":true}})");
    auto before = read_file(settings());
    // Capturing starts after the preparing write, so only the message of the case's own write
    // counts.
    vantrel_test::LogCapture log;
    config::command::write_config(c.text);
    if (c.answer) {
      EXPECT_EQ(config::command::read_config(), *c.answer);
      EXPECT_FALSE(log.contains("写入参数错误:"));
    } else {
      // A rejected text must leave the bytes alone; it must not fall back to defaults as reading a
      // broken file does.
      EXPECT_EQ(read_file(settings()), before);
      EXPECT_TRUE(log.contains("写入参数错误:", config::command::kLogTarget));
    }
  }
  // Only the two known sections reach the file.
  EXPECT_EQ(read_file(settings()).find("theme"), std::string::npos);
}

TEST(ConfigJson, ReaderErrorsNameWhatWasExpected) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each text fails in one place, and the message names what was found and what was expected
  // there. An empty section reports its missing key, while null or a number in place of a section
  // is a wrong type.
  const Case cases[] = {
      {R"({"input":{"switch":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"input":{}})", "missing field `switch`"},
      {R"({"input":1})", "invalid type: integer `1`, expected struct InputConfig"},
      {R"({"mode":null})", "invalid type: null, expected struct ModeConfig"},
      {"[]", "invalid type: sequence, expected struct Config"},
      {R"({"mode":{"hid":true,"hid":false}})", "duplicate field `hid`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = config::config_from_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST_F(ConfigFiles, WithoutADataDirectoryNothingIsWrittenAnywhere) {
  // No sys_config.toml: there is no data directory.
  vantrel_test::LogCapture log;
  // Without a directory the read still answers with the defaults, while the write below reports
  // its failure in the log.
  EXPECT_EQ(config::command::read_config(), kDefaultsJson);
  config::command::write_config(R"({"mode":{"hid":true}})");
  EXPECT_TRUE(log.contains("写入参数错误:系统配置错误: "));
  // An empty data home shows that not even the brand's folder was made. The next check rules out
  // the working directory as a substitute.
  EXPECT_TRUE(fs::is_empty(data_home_.path()));
  EXPECT_FALSE(fs::exists(work_.path() / "config.toml"));
}

TEST_F(ConfigFiles, ReaderRacingWritesNeverSeesDefaults) {
  brand("QBRTN4K2PX");
  // None of these equals the defaults, so a default answer can only mean that a reader met a
  // missing or half-written file. Such a read would also put the defaults on disk, as the table of
  // broken files above shows.
  const std::string written[] = {
      R"({"input":{"switch":false},"mode":{"hid":false}})",
      R"({"input":{"switch":false},"mode":{"hid":true}})",
      R"({"input":{"switch":true},"mode":{"hid":true}})",
  };
  // Must come before the threads start: a reader that finds no file would rightly answer with the
  // defaults.
  config::command::write_config(written[0]);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w)
    threads.emplace_back([&, w] {
      // The offset makes the writers store different values at the same step: writer 1 goes
      // through entries 1, 2, 0 and so on. The three together make 450 writes.
      for (int i = 0; i < 150; ++i) config::command::write_config(written[(w + i) % 3]);
    });
  for (int r = 0; r < 3; ++r)
    threads.emplace_back([&] {
      while (!stop) {
        // Readers only count; the checks are made after the threads have joined.
        if (config::command::read_config() == kDefaultsJson) ++bad;
        ++reads;
      }
    });
  // Threads 0 to 2 are the writers and 3 to 5 the readers. The writers are joined before stop is
  // set, so that reading goes on as long as there are writes.
  for (int w = 0; w < 3; ++w) threads[w].join();
  stop = true;
  for (std::size_t t = 3; t < threads.size(); ++t) threads[t].join();
  // Without a single read the zero in bad would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_NE(config::command::read_config(), kDefaultsJson);
  // No temporary file is left behind.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data_dir("QBRTN4K2PX"))) ++files;
  EXPECT_EQ(files, 1);
}
