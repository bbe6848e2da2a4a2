#pragma once
// The updater's log: one file, rewritten at every run, one line per record in the form
//   2025-01-02 03:04:05 [INFO] [updater] 执行更新...
// (local time, level in capitals, target, message, a single line feed). Control characters of
// the message (file names of the update among them) are escaped, so a record stays one line.
// Every line goes first to the file and then to standard output. Records below INFO are dropped.

#include <filesystem>
#include <memory>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include "utils/error.hpp"

namespace updater {

using vantrel_iphone_lib::Error;
using vantrel_iphone_lib::Result;

// The logger of the target "updater". It writes nowhere until `open_log_file` has run.
spdlog::logger& logger();

// Formats one record as one line of the log.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

// Creates the file (emptying one that is there) and makes it, then standard output, the log's
// destinations at level INFO. Replaces whatever destinations the log had. Fails with the
// system's reason when the file cannot be created.
Result<void> open_log_file(const std::filesystem::path& file);

}  // namespace updater
