#pragma once
// The program's log. Every line names a target, the module path of the code that writes it
// ("vantrel_iphone_lib::apple::client_center"); the filter decides per target what is kept.
//
//   constexpr std::string_view kLog = "vantrel_iphone_lib::apple::tethra";
//   VLOG_ERROR(kLog, "写入参数错误:{}", err);

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace vantrel_iphone_lib::log {

// The logger of one target, created on first use with the level the filter gives it.
// The result stays valid for the life of the process.
spdlog::logger& logger(std::string_view target);

// Sinks every logger writes to (the log files, a test's capture). Thread-safe.
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

// Sets the filter that decides each target's level, in the grammar of the log filter variable,
// and applies it to the loggers that exist already.
void set_filter(std::string_view filter);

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
