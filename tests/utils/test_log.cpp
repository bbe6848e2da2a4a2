// The log: filter grammar, line form in a real file, rotation and retention, the flush thread,
// and the crash hook (in child processes, since it ends them).
#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "utils/fatal.hpp"
#include "utils/log.hpp"
#include "utils/log_file_sink.hpp"
#include "utils/runtime.hpp"

using namespace vantrel_iphone_lib;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using spdlog::level::level_enum;

namespace {

// Target that most tests log under. The file tests expect it whole between brackets, and the
// capture tests compare it exactly.
constexpr std::string_view kTethra = "vantrel_iphone_lib::apple::tethra";

// Binary mode keeps every byte, so sizes and line ends can be checked. A file that cannot be
// opened gives an empty string, which lets wait_until poll for a log that is not there yet.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names without their folder, one level deep. A missing folder throws, so the log must have been
// started or the folder created first.
std::set<std::string> file_names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Polls every 20 ms until the predicate holds or the timeout passes. The predicate runs many
// times, so it must be cheap to repeat and read fresh state on each call.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts.
  return pred();
}

// Keeps the process-wide log as it was for the next test.
struct LogFiles : ::testing::Test {
  vantrel_test::TempDir dir;
  // Read while the fixture is constructed, before a test body can start the log with a filter of
  // its own.
  std::string filter_before = log::current_filter();
  void TearDown() override {
    // This runs also after a test that stopped the log itself and after one whose start failed, so
    // stop() has to accept both.
    log::stop();
    (void)log::set_filter(filter_before);
  }
  // The default of 10 MiB is far above what the short tests write, so only a test that passes its
  // own limit sees a rotation. The "logs" subfolder does not exist yet: start() has to create it.
  log::FileOptions options(std::uintmax_t max = 10 * 1024 * 1024) {
    log::FileOptions o;
    o.folder = dir.path() / "logs";
    o.max_file_size = max;
    return o;
  }
};

}  // namespace

TEST(LogFilter, GrammarTable) {
  struct Case {
    const char* text;
    const char* target;
    level_enum expected;
  };
  const Case cases[] = {
      {"", "vantrel_iphone", level_enum::err},
      {"error", "vantrel_iphone", level_enum::err},
      {"DEBUG", "vantrel_iphone", level_enum::debug},
      {"off", "vantrel_iphone", level_enum::off},
      {"warn,vantrel_iphone_lib::apple=trace", "vantrel_iphone_lib::apple::tethra", level_enum::trace},
      {"warn,vantrel_iphone_lib::apple=trace", "vantrel_iphone_lib::apple", level_enum::trace},
      // A path matches whole module names only, not a prefix of one.
      {"warn,vantrel_iphone_lib::apple=trace", "vantrel_iphone_lib::apples", level_enum::warn},
      {"warn,vantrel_iphone_lib::apple=trace", "vantrel_iphone", level_enum::warn},
      // The most specific path decides, whatever the order.
      {"vantrel_iphone_lib::apple::tethra=off, vantrel_iphone_lib::apple=debug",
       "vantrel_iphone_lib::apple::tethra", level_enum::off},
      {"vantrel_iphone_lib::apple=debug,vantrel_iphone_lib::apple::tethra=off",
       "vantrel_iphone_lib::apple::client", level_enum::debug},
      // A later directive for the same path replaces the earlier; no bare level keeps "error".
      {"vantrel_iphone=info,vantrel_iphone=trace", "vantrel_iphone", level_enum::trace},
      {"vantrel_iphone=info", "vantrel_iphone_lib", level_enum::err},
      {" info , vantrel_iphone = warn ", "vantrel_iphone", level_enum::warn},
  };
  for (const auto& c : cases) {
    auto f = log::parse_filter(c.text);
    ASSERT_TRUE(f) << c.text << ": " << f.error().message;
    EXPECT_EQ(f->level_for(c.target), c.expected) << c.text << " for " << c.target;
  }
  // One bad directive refuses the whole text: "error,=debug" fails although "error" alone is
  // valid. The others have an unknown level, a space inside a path, or an empty path or level.
  for (const char* bad : {"verbose", "error,=debug", "a::b=loud", "a b=info", "info=", "=="}) {
    auto f = log::parse_filter(bad);
    ASSERT_FALSE(f) << bad;
    EXPECT_NE(f.error().message.find("invalid log filter directive"), std::string::npos);
  }
}

TEST(LogFilter, InvalidTextLeavesTheFilterInForce) {
  vantrel_test::LogCapture capture("info");
  EXPECT_FALSE(log::set_filter("chatty"));
  EXPECT_EQ(log::current_filter(), "info");
  VLOG_DEBUG(kTethra, "not kept");
  VLOG_INFO(kTethra, "kept");
  // "kept" is also part of "not kept", so the next check alone could pass on the wrong record.
  // This one rules that out.
  EXPECT_FALSE(capture.contains("not kept"));
  EXPECT_TRUE(capture.contains("kept", kTethra));
}

TEST(LogFilter, EnvironmentDefaultsToError) {
  ::unsetenv(log::kFilterVariable);
  EXPECT_EQ(log::filter_from_environment(), "error");
  ::setenv(log::kFilterVariable, "\xff\xfe", 1);
  // The bytes 0xFF and 0xFE never occur in UTF-8, so the value cannot be read as text and gives
  // the same default as an unset variable.
  EXPECT_EQ(log::filter_from_environment(), "error");
  ::setenv(log::kFilterVariable, "debug,vantrel_iphone=off", 1);
  EXPECT_EQ(log::filter_from_environment(), "debug,vantrel_iphone=off");
  ::unsetenv(log::kFilterVariable);
}

TEST_F(LogFiles, LineFormInTheCurrentFile) {
  ASSERT_TRUE(log::start("error", options()));
  VLOG_ERROR(kTethra, "写入参数错误:{}", "bad value");
  VLOG_DEBUG(kTethra, "below the filter");
  // Logs past the macro, so the record carries neither a target nor a source place. Both must
  // appear as <unnamed>.
  log::logger("").log(spdlog::level::err, "no target, no place");
  log::stop();

  std::string text = read_file(dir.path() / "logs" / "app_rCURRENT.log");
  // regex_match has to cover the whole file, so an extra line, such as the debug one below the
  // filter, fails the test as well. Only the first timestamp is checked digit by digit.
  std::regex line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] ERROR )"
      R"(\[vantrel_iphone_lib::apple::tethra\] tests/utils/test_log\.cpp:\d+: 写入参数错误:bad value\n)"
      R"(\[[^\]]+\] ERROR \[<unnamed>\] <unnamed>: no target, no place\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

// A value from outside cannot forge a line: its control characters are written out, not
// dropped, so the record says what it was given.
TEST_F(LogFiles, ControlCharactersOfValuesAreEscapedNotDropped) {
  ASSERT_TRUE(log::start("error", options()));
  // A real line feed followed by a complete record head: written raw, it would read as a second
  // record.
  const std::string serial = "00008030\n[2026-01-01 00:00:00.000000 +00:00] ERROR [vantrel_iphone] x: forged";
  VLOG_ERROR(kTethra, "设备:{} 拉取手机文件错误: {}", serial, "tab\there, cr\r, nul\x01, del\x7f, nel\u0085, ls\u2028; 中文 \\n stays");
  log::stop();

  std::string text = read_file(dir.path() / "logs" / "app_rCURRENT.log");
  // The single line feed is the one that ends the record.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find(R"(设备:00008030\n[2026-01-01 00:00:00.000000 +00:00] ERROR [vantrel_iphone] x: forged 拉取)"),
            std::string::npos) << text;
  // Control characters become visible escapes, while Chinese text passes unchanged. A backslash
  // and n already in the value are not doubled, so they look the same as an escaped line feed.
  EXPECT_NE(text.find(R"(tab\there, cr\r, nul\x01, del\x7F, nel\u0085, ls\u2028; 中文 \n stays)"), std::string::npos)
      << text;
}

TEST_F(LogFiles, StartFailsOnABadFilterOrFolder) {
  EXPECT_FALSE(log::start("loud", options()));
  // The filter is checked before the folder is made, so a refused start leaves nothing on disk.
  EXPECT_FALSE(fs::exists(dir.path() / "logs"));
  // A plain file in the middle of the path makes the folder impossible to create, even for root,
  // whom permissions would not stop.
  std::ofstream(dir.path() / "file") << "x";
  auto o = options();
  o.folder = dir.path() / "file" / "logs";
  EXPECT_FALSE(log::start("error", o));
}

TEST_F(LogFiles, RotationKeepsTheThreeNewestRotatedFiles) {
  fs::create_directories(dir.path() / "logs");
  std::ofstream(dir.path() / "logs" / "notes.txt") << "not ours";
  // This name has the rotated form and the oldest time, so it counts towards the three and must be
  // the first to go. notes.txt lacks the form and must stay.
  std::ofstream(dir.path() / "logs" / "app_r2000-01-01_00-00-00.log") << "old run";
  ASSERT_TRUE(log::start("info", options(2000)));
  // Each message is 50 bytes, so 400 of them are 20,000 bytes even without the record heads:
  // enough for many more than three rotations at a limit of 2000.
  for (int i = 0; i < 400; ++i) VLOG_INFO(kTethra, "line {:04} {}", i, std::string(40, 'x'));
  log::stop();

  std::vector<std::string> rotated;
  for (const auto& name : file_names(dir.path() / "logs"))
    if (log::RotatingFileSink::rotated_key(name, "app")) rotated.push_back(name);
  EXPECT_EQ(rotated.size(), 3u);
  EXPECT_TRUE(fs::exists(dir.path() / "logs" / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "logs" / "app_rCURRENT.log"));

  // What survives is the end of the run: the last line sits in the current file, and every kept
  // rotated file is at most a little past the limit.
  EXPECT_NE(read_file(dir.path() / "logs" / "app_rCURRENT.log").find("line 0399"), std::string::npos);
  std::string kept;
  for (const auto& name : rotated) {
    auto size = fs::file_size(dir.path() / "logs" / name);
    // A file is rotated only once it has passed the limit, so it ends above 2000. It may overshoot
    // by about one record, which the bound of 2200 allows for.
    EXPECT_GT(size, 2000u);
    EXPECT_LT(size, 2200u);
    kept += read_file(dir.path() / "logs" / name);
  }
  EXPECT_EQ(kept.find("line 0000"), std::string::npos);
  EXPECT_EQ(kept.find("old run"), std::string::npos);
}

TEST(LogRotatedNames, OrderAndShape) {
  using Sink = log::RotatingFileSink;
  auto key = [](const char* name) { return Sink::rotated_key(name, "app"); };
  EXPECT_TRUE(key("app_r2026-01-05_14-03-22.log"));
  EXPECT_LT(*key("app_r2026-01-05_14-03-22.log"), *key("app_r2026-01-05_14-03-22_1.log"));
  // Suffixes compare as numbers: as text, "_10" would sort before "_2" and the wrong file would be
  // deleted. No suffix comes before _1, and a later second outranks any suffix.
  EXPECT_LT(*key("app_r2026-01-05_14-03-22_2.log"), *key("app_r2026-01-05_14-03-22_10.log"));
  EXPECT_LT(*key("app_r2026-01-05_14-03-22_10.log"), *key("app_r2026-01-05_14-03-23.log"));
  // In order: the current file, a wrong extension, another base name, a space for the underscore,
  // an empty suffix, a suffix that is no number, and seconds of one digit.
  for (const char* other : {"app_rCURRENT.log", "app_r2026-01-05_14-03-22.txt", "web_r2026-01-05_14-03-22.log",
                            "app_r2026-01-05 14-03-22.log", "app_r2026-01-05_14-03-22_.log",
                            "app_r2026-01-05_14-03-22_x.log", "app_r2026-01-05_14-03-2.log"})
    EXPECT_FALSE(key(other)) << other;
}

// Nothing here stops or flushes the log before reading, so the line must reach the file while the
// log runs. The 5 s of wait_until leave room for fifty intervals of 100 ms.
TEST_F(LogFiles, FlushThreadWritesBufferedLinesOut) {
  auto o = options();
  o.flush_interval = std::chrono::milliseconds(100);
  ASSERT_TRUE(log::start("error", o));
  VLOG_ERROR(kTethra, "flushed by the thread");
  EXPECT_TRUE(wait_until([&] {
    return read_file(dir.path() / "logs" / "app_rCURRENT.log").find("flushed by the thread") !=
           std::string::npos;
  }));
}

TEST(LogCaptureFixture, RecordsTargetMessageAndPlace) {
  vantrel_test::LogCapture capture;
  VLOG_WARN(kTethra, "Invalid input: {}", 7);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].target, kTethra);
  EXPECT_EQ(lines[0].message, "Invalid input: 7");
  EXPECT_EQ(lines[0].file, "tests/utils/test_log.cpp");
  EXPECT_TRUE(capture.contains("Invalid input", kTethra));
  // The other target is a textual prefix of kTethra, so this also shows that targets are not
  // matched by prefix.
  EXPECT_FALSE(capture.contains("Invalid input", "vantrel_iphone"));
}

// The crash hook ends the process it runs in, so each case runs in a child of its own.
class CrashHook : public LogFiles {
 protected:
  // "fast" death tests fork without re-running the fixture, so the child writes into this
  // fixture's folder.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  std::string current() { return read_file(dir.path() / "logs" / "app_rCURRENT.log"); }
};

namespace {

// The co_return is never reached but makes this a coroutine. Without it the exception would leave
// the plain call, before spawn had a task to watch.
asio::awaitable<void> throwing_task() {
  throw std::runtime_error("boom");
  co_return;
}

asio::awaitable<void> fatal_task() {
  fatal("无法执行命令");
  co_return;
}

}  // namespace

TEST_F(CrashHook, FatalErrorOnAThreadIsLoggedWithItsPlaceAndEndsWith101) {
  // Exit code 3 tells a log that did not start from the expected 101. The pattern is matched
  // against the child's stderr and uses [0-9] because POSIX expressions have no \d.
  EXPECT_EXIT(
      {
        if (!log::start("error", options())) std::_Exit(3);
        log::install_crash_hook();
        std::thread([] { fatal("无法执行命令"); }).join();
      },
      ::testing::ExitedWithCode(101), "fatal error: tests/utils/test_log.cpp:[0-9]+: 无法执行命令");
  EXPECT_TRUE(std::regex_search(
      current(), std::regex(R"(ERROR \[vantrel_iphone\] \S+: 程序崩溃在: tests/utils/test_log\.cpp:\d+: 无法执行命令)")))
      << current();
}

TEST_F(CrashHook, ThrowingTasksAreLoggedWithTheirPlaceWhileTheProgramGoesOn) {
  // Both workers get a failing task, then a third task must still run for the child to reach exit
  // code 7. The explicit flush is needed because _Exit runs no destructors or exit handlers.
  EXPECT_EXIT(
      {
        if (!log::start("error", options())) std::_Exit(3);
        log::install_crash_hook();
        runtime::ThreadPoolContext pool;
        pool.start(2);
        auto a = runtime::spawn(pool.executor(), throwing_task(), "bad");
        auto b = runtime::spawn(pool.executor(), fatal_task(), "worse");
        while (!a.finished() || !b.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::promise<void> done;
        runtime::spawn(pool.executor(), [](std::promise<void>& p) -> asio::awaitable<void> {
          // The promise comes in as a parameter, not a capture: the lambda object is gone after
          // the spawn statement, while the coroutine may run later. The wait on the future keeps
          // the promise alive until then.
          p.set_value();
          co_return;
        }(done), "after");
        done.get_future().get();
        pool.stop();
        log::flush();
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  std::string text = current();
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(程序崩溃在: tests/utils/test_log\.cpp:\d+: task bad failed: boom)")))
      << text;
  // A fatal error keeps its own message and gets the task's name appended, whereas an exception is
  // worded as "task <name> failed".
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(程序崩溃在: tests/utils/test_log\.cpp:\d+: 无法执行命令 \(task worse\))")))
      << text;
}

TEST_F(CrashHook, FatalSignalIsLogged) {
  EXPECT_EXIT(
      {
        if (!log::start("error", options())) std::_Exit(3);
        log::install_crash_hook();
        std::raise(SIGBUS);
      },
      ::testing::KilledBySignal(SIGBUS), "");
  // SIGBUS is number 7 on Linux for x86 and ARM; other platforms number it differently. The child
  // must still die of the signal after the hook has logged it.
  EXPECT_NE(current().find("程序崩溃在: signal 7"), std::string::npos) << current();
}

TEST(TaskFailure, WithoutTheHookItIsLoggedUnderTheTaskTarget) {
  // Declared before the pool, so it is destroyed after it and outlives the worker that logs into
  // it.
  vantrel_test::LogCapture capture;
  runtime::ThreadPoolContext pool;
  pool.start(1);
  // The last argument is the target the failure is logged under, which wait_for then asks for.
  runtime::spawn(pool.executor(), throwing_task(), "bad", std::string(kTethra));
  EXPECT_TRUE(capture.wait_for("task bad failed: boom", std::chrono::seconds(5), kTethra));
  auto lines = capture.lines();
  EXPECT_NE(lines.back().message.find("tests/utils/test_log.cpp:"), std::string::npos);
  pool.stop();
}
