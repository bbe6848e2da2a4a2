/*
 * Appends formatted lines to one current file and, once it grows past the limit, renames it after
 * the local time, starts a new one and deletes the oldest renamed files. open prepares the folder
 * and file and prunes leftovers; after that each written line updates the size that decides when
 * to rotate. A null file_ means there is nowhere to write, and both writing and flushing then do
 * nothing.
 */
#include "utils/log_file_sink.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "utils/log.hpp"

namespace vantrel_iphone_lib::log {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCurrentMark = "CURRENT";
constexpr std::string_view kExtension = ".log";
// "2026-01-05_14-03-22": digits everywhere but at these places.
constexpr std::string_view kStampShape = "dddd-dd-dd_dd-dd-dd";

bool has_stamp_shape(std::string_view s) {
  if (s.size() != kStampShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kStampShape[i] == 'd' ? !digit : s[i] != kStampShape[i]) return false;
  }
  return true;
}

std::string rotation_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &local);
  return buf;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::open(Options options) {
  std::shared_ptr<RotatingFileSink> sink(new RotatingFileSink(std::move(options)));
  std::error_code ec;
  fs::create_directories(sink->options_.folder, ec);
  if (ec) return failf("cannot create the log folder {}: {}", sink->options_.folder.string(), ec.message());
  if (auto opened = sink->open_current(); !opened) return std::unexpected(opened.error());
  sink->remove_old_rotated();
  return sink;
}

RotatingFileSink::~RotatingFileSink() {
  if (file_) std::fclose(file_);
}

fs::path RotatingFileSink::current_path() const {
  return options_.folder /
         fmt::format("{}_r{}{}", options_.base_name, kCurrentMark, kExtension);
}

// For base "app", "app_r2026-01-05_14-03-22.log" gives that stamp with counter 0, and the same
// name with "_2" before the extension gives counter 2. "app_rCURRENT.log" is refused because its
// middle is too short, which keeps the live file from being pruned.
std::optional<RotatingFileSink::RotatedKey> RotatingFileSink::rotated_key(std::string_view name,
                                                                          std::string_view base) {
  std::string prefix = fmt::format("{}_r", base);
  if (!name.starts_with(prefix) || !name.ends_with(kExtension)) return std::nullopt;
  // The prefix ends in "r", which does not occur in the extension, so the two cannot overlap and
  // this length cannot wrap below zero.
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - kExtension.size());
  if (middle.size() < kStampShape.size()) return std::nullopt;
  RotatedKey key{std::string(middle.substr(0, kStampShape.size())), 0};
  if (!has_stamp_shape(key.stamp)) return std::nullopt;
  std::string_view rest = middle.substr(kStampShape.size());
  if (rest.empty()) return key;
  // An underscore and one to nine digits: at most 999999999, so the counter fits in 32 bits.
  if (rest.size() < 2 || rest.size() > 10 || rest[0] != '_') return std::nullopt;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    key.counter = key.counter * 10 + static_cast<unsigned>(c - '0');
  }
  return key;
}

Result<void> RotatingFileSink::open_current() {
  fs::path path = current_path();
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return failf("cannot open the log file {}: {}", path.string(), os_error_text(errno));
  // Full buffering: the flush thread writes the buffer out every second.
  std::setvbuf(f, nullptr, _IOFBF, 64 * 1024);
  file_ = f;
  std::error_code ec;
  auto existing = fs::file_size(path, ec);
  // Content left by an earlier run counts towards the limit. On failure file_size returns the
  // largest value, which would force a rotation at the next line.
  size_ = ec ? 0 : existing;
  next_rotation_ = options_.max_file_size;
  return {};
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!file_) return;
  std::string line = format_line(msg);
  line.push_back('\n');
  std::size_t written = std::fwrite(line.data(), 1, line.size(), file_);
  size_ += written;
  // Checked after the write, so a line is never split between files. With a limit of 1000, a file
  // of 950 bytes takes a 100-byte line whole and rotates at 1050.
  if (size_ > next_rotation_) rotate();
}

void RotatingFileSink::flush_() {
  if (file_) std::fflush(file_);
}

void RotatingFileSink::rotate() {
  std::fclose(file_);
  file_ = nullptr;
  fs::path current = current_path();
  std::string stamp = rotation_stamp();
  fs::path target;
  // The stamp has whole seconds, so two rotations within one second need a counter to differ; a
  // rename onto an existing name would replace that file.
  for (unsigned n = 0;; ++n) {
    target = options_.folder / (n == 0 ? fmt::format("{}_r{}{}", options_.base_name, stamp, kExtension)
                                       : fmt::format("{}_r{}_{}{}", options_.base_name, stamp, n, kExtension));
    std::error_code ec;
    if (!fs::exists(target, ec)) break;
  }
  std::error_code ec;
  // A failure is kept in ec until the file is open again, because open_current resets
  // next_rotation_ and would undo a postponed retry. With a 10 MiB limit the retry comes after
  // another 655360 bytes.
  fs::rename(current, target, ec);
  if (!open_current()) return;  // nowhere to write; lines are dropped until the next start
  if (ec) {
    // The current file could not be renamed: keep writing to it and try again a little later,
    // rather than on every line.
    next_rotation_ = size_ + std::max<std::uintmax_t>(options_.max_file_size / 16, 1);
    return;
  }
  remove_old_rotated();
}

void RotatingFileSink::remove_old_rotated() {
  std::vector<std::pair<RotatedKey, fs::path>> rotated;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(options_.folder, ec)) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;
    if (auto key = rotated_key(entry.path().filename().string(), options_.base_name))
      rotated.emplace_back(std::move(*key), entry.path());
  }
  if (rotated.size() <= options_.kept_files) return;
  std::sort(rotated.begin(), rotated.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  // The newest come first, so with three kept and five found, indexes 3 and 4 go. A file that
  // cannot be removed is found again by the next scan.
  for (std::size_t i = options_.kept_files; i < rotated.size(); ++i) {
    std::error_code rm_ec;
    fs::remove(rotated[i].second, rm_ec);
  }
}

}  // namespace vantrel_iphone_lib::log
