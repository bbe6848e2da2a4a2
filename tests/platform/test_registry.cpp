// The per-user registry file, known folders and what the system says about the machine.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/known_folders.hpp"
#include "platform/registry.hpp"
#include "platform/system_info.hpp"
#include "support/support.hpp"
#include "utils/os_helpers.hpp"

using namespace vantrel_iphone_lib;
using platform::RegistryValue;
namespace fs = std::filesystem;

// The second handle is opened before any value is written, so reading through it what the first
// one wrote shows that a key sees later writes and holds no snapshot from its opening.
TEST(Registry, KeyIsCreatedOnceAndValuesKeepTheirType) {
  vantrel_test::TempDir dir;
  vantrel_test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  auto first = utils::open_registry_key();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->disposition, platform::Disposition::created);
  auto again = utils::open_registry_key();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->disposition, platform::Disposition::opened);
  EXPECT_EQ(again->key.path(), "Software\\vantrel");

  // The empty text has to stay distinct from a missing value, and 4294967295 is the largest 32-bit
  // number, which a signed 32-bit field could not carry.
  const std::pair<std::string, RegistryValue> values[] = {
      {"DiskSerial", RegistryValue{std::string("0b7e4f1c-8c2d-4f57-9a51-1c3f0e0f2a11")}},
      {"Empty", RegistryValue{std::string()}},
      {"Path", RegistryValue{platform::ExpandString{"%HOME%/x"}}},
      {"Lines", RegistryValue{platform::MultiString{{"a", "b"}}}},
      {"Number", RegistryValue{std::uint32_t{4294967295u}}},
  };
  for (const auto& [name, value] : values) ASSERT_TRUE(first->key.write(name, value));
  // Whole variants are compared, so the kind must match as well as the content: "%HOME%/x" has to
  // return as an ExpandString, unexpanded, and not as a plain string.
  for (const auto& [name, value] : values) EXPECT_EQ(again->key.read(name), value) << name;
  EXPECT_FALSE(again->key.read("Missing"));

  auto file = platform::RegistryKey::file();
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, dir.path() / "vantrel_iphone" / "registry.json");
  // The mask leaves the nine permission bits, so the file must be exactly 0600; one bit for group
  // or others fails.
  EXPECT_EQ(fs::status(*file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Registry, ConcurrentWritersLoseNothing) {
  vantrel_test::TempDir dir;
  vantrel_test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  auto key = utils::open_registry_key();
  ASSERT_TRUE(key);
  std::vector<std::thread> writers;
  // Six threads write fifteen names each, 90 different values through one shared key. A write that
  // loaded the file and stored it again without keeping the others out would drop some of them.
  for (int t = 0; t < 6; ++t)
    writers.emplace_back([&, t] {
      // The thread has its own copy of t, since the loop changes that variable while the thread
      // runs.
      for (int i = 0; i < 15; ++i)
        EXPECT_TRUE(key->key.write(fmt::format("v{}_{}", t, i), RegistryValue{std::uint32_t(i)}));
    });
  // The values are read back only after the last writer has ended.
  for (auto& w : writers) w.join();
  for (int t = 0; t < 6; ++t)
    for (int i = 0; i < 15; ++i)
      EXPECT_EQ(key->key.read(fmt::format("v{}_{}", t, i)), RegistryValue{std::uint32_t(i)});
}

TEST(Registry, DamagedFileIsAnErrorNotAnEmptyKey) {
  vantrel_test::TempDir dir;
  vantrel_test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  fs::create_directories(dir.path() / "vantrel_iphone");
  // The stream is a temporary, so the text is flushed and the file closed before the key is
  // opened.
  std::ofstream(dir.path() / "vantrel_iphone" / "registry.json") << "{not json";
  EXPECT_FALSE(utils::open_registry_key());
}

TEST(KnownFolders, FromTheEnvironmentOrTheHome) {
  vantrel_test::ScopedEnv home("HOME", "/home/someone");
  {
    vantrel_test::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    // A relative path counts as unset here, so the configuration folder falls back to .config
    // under the home.
    vantrel_test::ScopedEnv config("XDG_CONFIG_HOME", "relative/ignored");
    EXPECT_EQ(platform::profile_dir(), fs::path("/home/someone"));
    EXPECT_EQ(platform::app_data_dir(), fs::path("/home/someone/.local/share"));
    EXPECT_EQ(platform::config_dir(), fs::path("/home/someone/.config"));
  }
  vantrel_test::ScopedEnv data("XDG_DATA_HOME", "/data");
  EXPECT_EQ(platform::app_data_dir(), fs::path("/data"));
}

TEST(SystemInfo, LocaleNameTable) {
  struct Case {
    const char *lc_all, *lc_messages, *lang, *expected;
  };
  // LC_ALL goes before LC_MESSAGES and that before LANG. The part from the dot on is cut and the
  // underscore becomes a hyphen, so "en_US.UTF-8@euro" gives "en-US"; C and POSIX name no language
  // and give the empty text.
  const Case cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", "zh-CN"},
      {"en_US.UTF-8@euro", nullptr, "zh_CN.UTF-8", "en-US"},
      {nullptr, "de_DE", "zh_CN.UTF-8", "de-DE"},
      {nullptr, nullptr, "C.UTF-8", ""},
      {nullptr, nullptr, "POSIX", ""},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    // All three variables are set or unset for each row, so that the locale of the machine running
    // the test has no say.
    vantrel_test::ScopedEnv a("LC_ALL", opt(c.lc_all)), m("LC_MESSAGES", opt(c.lc_messages)), l("LANG", opt(c.lang));
    EXPECT_EQ(platform::user_locale_name(), c.expected) << (c.lang ? c.lang : "-");
  }
}

TEST(SystemInfo, MachineIdentity) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(platform::computer_name(), host);

  auto cpu = platform::processor_id();
  // There are two layers: the outer result tells whether the query worked, the inner optional
  // whether there was anything to report.
  ASSERT_TRUE(cpu);
#if defined(__x86_64__)
  ASSERT_TRUE(cpu->has_value());
  EXPECT_EQ((*cpu)->size(), 16u);
  EXPECT_EQ((*cpu)->find_first_not_of("0123456789ABCDEF"), std::string::npos);
#endif
  // Readable by root only, where the machine has it at all.
  auto board = platform::board_serial();
  // A missing file is no error, so success is expected there for an ordinary user too.
  if (::geteuid() == 0 || !fs::exists("/sys/class/dmi/id/board_serial")) {
    EXPECT_TRUE(board);
  } else {
    EXPECT_FALSE(board);
  }
  if (board && board->has_value()) {
    EXPECT_FALSE((*board)->ends_with('\n'));
  }
}
