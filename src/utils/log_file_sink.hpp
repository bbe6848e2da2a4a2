#pragma once
// The sink behind the log files. The current file is <base>_rCURRENT.log; once it grows past the
// size limit it is renamed with the date and time of the rotation in place of "CURRENT"
// (<base>_r2026-01-05_14-03-22.log, then _1, _2, ... when that name is taken within the same
// second), a new current file is begun, and only the newest rotated files are kept. Files of the
// folder that do not have this form are never touched.

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::log {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Options {
    std::filesystem::path folder;
    std::string base_name;
    std::uintmax_t max_file_size;
    std::size_t kept_files;
  };

  // Creates the folder when missing and opens the current file for appending.
  static Result<std::shared_ptr<RotatingFileSink>> open(Options options);
  ~RotatingFileSink() override;

  std::filesystem::path current_path() const;

  // The place of a rotated file in the order of rotations, parsed from its name; none for a name
  // that is not one of this sink's rotated files.
  struct RotatedKey {
    std::string stamp;
    unsigned counter = 0;
    auto operator<=>(const RotatedKey&) const = default;
  };
  static std::optional<RotatedKey> rotated_key(std::string_view file_name,
                                               std::string_view base_name);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  explicit RotatingFileSink(Options options) : options_(std::move(options)) {}
  Result<void> open_current();
  void rotate();
  void remove_old_rotated();

  Options options_;
  std::FILE* file_ = nullptr;
  std::uintmax_t size_ = 0;
  std::uintmax_t next_rotation_ = 0;
};

}  // namespace vantrel_iphone_lib::log
