/*
 * Turns log records into single text lines and sends them to a file and to standard output through
 * one shared logger. The logger starts without sinks, so open_log_file has to run before a record
 * can reach anything. That call gives each sink its own LineFormatter, which does the time stamp,
 * level, target and escaping.
 */
#include "updater/log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "updater/names.hpp"
#include "utils/str_util.hpp"

namespace updater {

namespace {

std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    // Both err and critical end up here, so the log shows them alike as ERROR.
    default: return "ERROR";
  }
}

// Writes each line straight through to a file the updater opened itself, so that opening errors
// carry the system's reason and the descriptor is not inherited by the programs it starts.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(std::FILE* file) : file_(file) {}
  // The sink owns the handle it was given, and dropping the last shared pointer to the sink closes
  // the file.
  ~FileSink() override { std::fclose(file_); }

 protected:
  // base_sink calls this with its mutex held, so lines from several threads don't mix.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
  void flush_() override { std::fflush(file_); }

 private:
  std::FILE* file_;
};

}  // namespace

spdlog::logger& logger() {
  static spdlog::logger instance{std::string(kLogTarget)};
  return instance;
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  const std::time_t seconds = spdlog::log_clock::to_time_t(msg.time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  // The stamp takes 19 characters, as in "2025-01-02 03:04:05", so it fits the 32-byte buffer.
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  fmt::format_to(std::back_inserter(dest), "{} [{}] [{}] {}\n", std::string_view(stamp, n),
                 level_text(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                 vantrel_iphone_lib::utils::str_util::escape_controls(
                     std::string_view(msg.payload.data(), msg.payload.size())));
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
  // The formatter keeps no state, so a fresh one equals a copy.
  return std::make_unique<LineFormatter>();
}

Result<void> open_log_file(const std::filesystem::path& file) {
  // "w" empties the log of an earlier run; "e" sets close-on-exec.
  std::FILE* f = std::fopen(file.c_str(), "we");
  if (!f) return vantrel_iphone_lib::fail(std::strerror(errno));

  auto file_sink = std::make_shared<FileSink>(f);
  auto out_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  file_sink->set_formatter(std::make_unique<LineFormatter>());
  out_sink->set_formatter(std::make_unique<LineFormatter>());

  auto& log = logger();
  log.sinks().clear();
  log.sinks().push_back(std::move(file_sink));
  log.sinks().push_back(std::move(out_sink));
  log.set_level(spdlog::level::info);
  // With the threshold at the lowest level, each record that passes the INFO filter is flushed at
  // once.
  log.flush_on(spdlog::level::trace);
  return {};
}

}  // namespace updater
