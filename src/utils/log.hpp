#pragma once
// The program's log. Every line names a target, the module path of the code that writes it
// ("vantrel_iphone_lib::apple::client_center"); the filter decides per target what is kept.
//
//   constexpr std::string_view kLog = "vantrel_iphone_lib::apple::tethra";
//   VLOG_ERROR(kLog, "写入参数错误:{}", err);
//
// Start-up turns on the files and the crash hook:
//
//   if (auto started = log::start(log::filter_from_environment()); !started) { ...exit 101 }
//   log::install_crash_hook();
//
// Line form, in the files and on standard error:
//   [2026-01-05 14:03:22.123456 +08:00] ERROR [vantrel_iphone_lib::apple::tethra] src/apple/tethra.cpp:42: text

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::log {

// The environment variable that holds the filter.
inline constexpr const char* kFilterVariable = "VANTREL_LOG";
inline constexpr std::string_view kDefaultFilter = "error";

// A parsed filter. Grammar: directives separated by ",", blanks around them ignored;
//   LEVEL          the level of every target no other directive names
//   PATH=LEVEL     the level of the module PATH and of every module below it (PATH::...)
// LEVEL is one of off, error, warn, info, debug, trace (any letter case). The most specific PATH
// that matches a target decides; a later directive for the same PATH replaces an earlier one.
// Without a bare LEVEL the default is "error". Example: "warn,vantrel_iphone_lib::apple=debug".
struct Filter {
  spdlog::level::level_enum default_level = spdlog::level::err;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> modules;

  spdlog::level::level_enum level_for(std::string_view target) const;
};

Result<Filter> parse_filter(std::string_view text);

// The filter text of the environment variable; "error" when it is unset or not valid UTF-8.
std::string filter_from_environment();

// The logger of one target, created on first use with the level the filter gives it.
// The result stays valid for the life of the process.
spdlog::logger& logger(std::string_view target);

// Sinks every logger writes to (the log files, a test's capture). Thread-safe.
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

// Sets the filter from its text and applies it to the loggers that exist already. An invalid
// text is an error and leaves the filter as it was.
Result<void> set_filter(std::string_view filter);
// The text of the filter in force.
std::string current_filter();

// Where and how the log files are written.
struct FileOptions {
  std::filesystem::path folder = "logs";  // relative paths are taken from the working directory
  std::string base_name = "app";
  std::uintmax_t max_file_size = 10 * 1024 * 1024;  // a new file once the current grows past this
  std::size_t kept_files = 3;                        // rotated files kept besides the current one
  std::chrono::milliseconds flush_interval{1000};
};

// Sets the filter, opens the current file (base_name + "_rCURRENT.log" in the folder, created
// when missing) and starts the thread that flushes every flush_interval. An invalid filter or a
// file that cannot be opened is an error, and nothing is changed. Starting again replaces the
// previous file set-up.
Result<void> start(std::string_view filter, const FileOptions& options = {});
// Flushes and closes the files and ends the flush thread. Lines then go only to the other sinks.
void stop();
// Writes out whatever the sinks hold buffered.
void flush();

// The crash hook: from now on an uncaught exception, a fatal error (utils/fatal.hpp) or a fatal
// signal is logged with its place as "程序崩溃在: " + description under the target
// "vantrel_iphone", written to standard error and flushed. On a plain thread the process then
// ends with exit code 101; a task of the runtime reports its failure here and ends alone.
void install_crash_hook();
bool crash_hook_installed();
// What the hook does for one crash description ("src/x.cpp:12: text"); returns normally.
void report_crash(std::string_view description);

// The source file as log lines show it: relative to the project's top folder when it is inside.
std::string_view display_source_file(const char* file);

// Formats one record in the line form above (without the line break). Control characters of the
// message are escaped (utils::str_util::escape_controls): the serials, names, paths and service
// texts that messages carry come from outside, and none of them may start a line of its own.
std::string format_line(const spdlog::details::log_msg& msg);

}  // namespace vantrel_iphone_lib::log

#define VLOG_AT(target, level, ...)                                                          \
  do {                                                                                       \
    auto& vlog_logger_ = ::vantrel_iphone_lib::log::logger(target);                          \
    if (vlog_logger_.should_log(level))                                                      \
      vlog_logger_.log(spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__FUNCTION__)}, \
                       level, __VA_ARGS__);                                                  \
  } while (0)

#define VLOG_TRACE(target, ...) VLOG_AT(target, spdlog::level::trace, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) VLOG_AT(target, spdlog::level::debug, __VA_ARGS__)
#define VLOG_INFO(target, ...) VLOG_AT(target, spdlog::level::info, __VA_ARGS__)
#define VLOG_WARN(target, ...) VLOG_AT(target, spdlog::level::warn, __VA_ARGS__)
#define VLOG_ERROR(target, ...) VLOG_AT(target, spdlog::level::err, __VA_ARGS__)
