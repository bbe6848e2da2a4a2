/*
 * Routes records through one process-wide registry: loggers, created per target on demand, write
 * to a shared distributing sink, so outputs can change without touching them. The filter text is
 * parsed into levels that are stored on the loggers, and the records that pass are formatted here
 * as single lines. start moves output from standard error to a rotating file and runs a thread
 * that flushes it; stop reverses this. start calls set_filter while it holds files_mutex, so code
 * that holds the registry's mutex must not wait for files_mutex, or the two could deadlock.
 */
#include "utils/log.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "utils/log_file_sink.hpp"
#include "utils/str_util.hpp"

namespace vantrel_iphone_lib::log {

namespace {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Writes records in the program's line form, for the sinks that take a formatter.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line = format_line(msg);
    dest.append(line.data(), line.data() + line.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

struct Registry {
  std::shared_mutex mutex;  // guards loggers, filter and filter_text
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>, StringHash, std::equal_to<>> loggers;
  Filter filter;
  std::string filter_text{kDefaultFilter};

  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::sink_ptr console = [] {
    auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    s->set_formatter(std::make_unique<LineFormatter>());
    return s;
  }();

  // The files and their flush thread; guarded by files_mutex.
  std::mutex files_mutex;
  std::shared_ptr<RotatingFileSink> file_sink;
  std::thread flusher;
  std::mutex flush_mutex;
  std::condition_variable flush_wake;
  bool flusher_stop = false;
  std::chrono::milliseconds flush_interval{1000};

  Registry() { sinks->add_sink(console); }
};

// Never destroyed: threads that outlive main may still log while the process ends.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return spdlog::level::off;
  if (lower == "error") return spdlog::level::err;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "info") return spdlog::level::info;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "trace") return spdlog::level::trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The default branch also gives ERROR for critical, a spdlog level the filter grammar has no word
// for.
const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";
  }
}

void apply_filter_locked(Registry& r) {
  for (auto& [name, l] : r.loggers) l->set_level(r.filter.level_for(name));
}

// The caller holds files_mutex. flush_mutex is released before the join, since the thread needs it
// to see the flag and leave its wait.
void stop_flusher_locked(Registry& r) {
  if (!r.flusher.joinable()) return;
  {
    // Without the lock the flag could change between the thread's check and its wait, and the
    // notification would be missed until the interval ran out.
    std::lock_guard lock(r.flush_mutex);
    r.flusher_stop = true;
  }
  r.flush_wake.notify_all();
  r.flusher.join();
}

// A timeout with the flag unset makes wait_for return false and leads to a flush; a set flag ends
// the loop without a last flush, so callers that drop the file flush it themselves.
void flush_loop(Registry* r, std::chrono::milliseconds interval) {
  std::unique_lock lock(r->flush_mutex);
  while (!r->flush_wake.wait_for(lock, interval, [r] { return r->flusher_stop; })) {
    lock.unlock();
    r->sinks->flush();
    lock.lock();
  }
}

}  // namespace

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  std::size_t best = 0;
  bool found = false;
  spdlog::level::level_enum level = default_level;
  for (const auto& [path, module_level] : modules) {
    // The "::" test keeps a path from matching a longer name that merely begins with it. With
    // "a=warn,a::b=debug", the target "a::b::c" matches both and takes debug from the longer path,
    // while "a::bc" matches only "a" and gets warn.
    bool matches = target == path ||
                   (target.size() > path.size() + 1 && target.starts_with(path) &&
                    target.substr(path.size(), 2) == "::");
    // Longer paths are more specific; among equal ones the later directive wins.
    if (matches && (!found || path.size() >= best)) {
      best = path.size();
      found = true;
      level = module_level;
    }
  }
  return level;
}

Result<Filter> parse_filter(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  // The last directive has no comma, so its end is set to the text's size and start lands one past
  // it, which ends the loop: "warn,a=debug" has 12 characters and start goes 0, 5, 13. Empty
  // directives are skipped, so an empty text yields the default filter.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view directive = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;
    std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(directive);
      if (!level) return failf("invalid log filter directive: '{}'", directive);
      filter.default_level = *level;
      continue;
    }
    std::string_view path = trim(directive.substr(0, eq));
    auto level = parse_level(trim(directive.substr(eq + 1)));
    if (path.empty() || !level || path.find_first_of(" \t=") != std::string_view::npos)
      return failf("invalid log filter directive: '{}'", directive);
    filter.modules.emplace_back(std::string(path), *level);
  }
  return filter;
}

std::string filter_from_environment() {
  const char* value = std::getenv(kFilterVariable);
  if (!value || !utils::str_util::is_valid_utf8(value)) return std::string(kDefaultFilter);
  return value;
}

spdlog::logger& logger(std::string_view target) {
  auto& r = registry();
  {
    std::shared_lock lock(r.mutex);
    // Entries are never erased, which keeps the returned reference valid after the lock is
    // released.
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return *it->second;
  }
  std::unique_lock lock(r.mutex);
  // Another thread may have created the logger between the two locks, so look again before adding
  // one.
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto l = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
    // Done under the exclusive lock, so a concurrent set_filter either finds this logger in the
    // map or has already stored the new filter.
    l->set_level(r.filter.level_for(target));
    it = r.loggers.emplace(std::string(target), std::move(l)).first;
  }
  return *it->second;
}

void add_sink(spdlog::sink_ptr sink) { registry().sinks->add_sink(std::move(sink)); }

void remove_sink(const spdlog::sink_ptr& sink) { registry().sinks->remove_sink(sink); }

Result<void> set_filter(std::string_view text) {
  auto filter = parse_filter(text);
  if (!filter) return std::unexpected(filter.error());
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.filter = std::move(*filter);
  r.filter_text = std::string(text);
  apply_filter_locked(r);
  return {};
}

std::string current_filter() {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  return r.filter_text;
}

Result<void> start(std::string_view filter, const FileOptions& options) {
  // Checked before anything changes; set_filter below parses the same text again, so its result
  // can be ignored there.
  if (auto parsed = parse_filter(filter); !parsed) return std::unexpected(parsed.error());
  auto sink = RotatingFileSink::open({options.folder, options.base_name, options.max_file_size,
                                      options.kept_files});
  if (!sink) return std::unexpected(sink.error());

  auto& r = registry();
  std::lock_guard files(r.files_mutex);
  if (r.file_sink) {
    r.sinks->remove_sink(r.file_sink);
    r.file_sink->flush();
  }
  r.file_sink = *sink;
  // The file joins before the console leaves, so on a first start no line falls between the two;
  // one logged in that moment may reach both.
  r.sinks->add_sink(r.file_sink);
  // The program runs without a console: once the files are on, lines go to them only.
  r.sinks->remove_sink(r.console);
  (void)set_filter(filter);

  // The old thread must be joined first: assigning to a joinable std::thread terminates the
  // process, and clearing the flag too early could keep the old loop running.
  stop_flusher_locked(r);
  r.flusher_stop = false;
  r.flush_interval = options.flush_interval;
  r.flusher = std::thread(flush_loop, &r, options.flush_interval);

  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit([] { flush(); }); });
  return {};
}

void stop() {
  auto& r = registry();
  std::lock_guard files(r.files_mutex);
  stop_flusher_locked(r);
  // With no file open the console is already attached, so a repeated stop must not add it a second
  // time.
  if (r.file_sink) {
    r.sinks->remove_sink(r.file_sink);
    r.file_sink->flush();
    r.file_sink.reset();
    r.sinks->add_sink(r.console);
  }
}

void flush() { registry().sinks->flush(); }

std::string_view display_source_file(const char* file) {
  if (!file) return {};
  std::string_view path(file);
  // This file's own path tells where the project's top folder is, in whatever form (absolute,
  // or relative to the build folder) the compiler was given the sources.
  constexpr std::string_view self = __FILE__;
  // Must match this file's place in the source tree; otherwise the branch below is compiled out
  // and absolute paths are shown in full.
  constexpr std::string_view self_relative = "src/utils/log.cpp";
  if constexpr (self.ends_with(self_relative)) {
    // If this file was compiled as "/work/src/utils/log.cpp", root is "/work/" and
    // "/work/src/main.cpp" becomes "src/main.cpp". The result is a view into the caller's text,
    // which must outlive it.
    constexpr std::string_view root = self.substr(0, self.size() - self_relative.size());
    if (!root.empty() && path.starts_with(root)) return path.substr(root.size());
  }
  while (path.starts_with("../") || path.starts_with("./")) path.remove_prefix(path.find('/') + 1);
  return path;
}

std::string format_line(const spdlog::details::log_msg& msg) {
  using namespace std::chrono;
  auto since_epoch = msg.time.time_since_epoch();
  std::time_t seconds = duration_cast<std::chrono::seconds>(since_epoch).count();
  auto micros = duration_cast<microseconds>(since_epoch).count() % 1'000'000;
  if (micros < 0) micros += 1'000'000;
  std::tm local{};
  localtime_r(&seconds, &local);
  // Seconds east of UTC. The sign is split off so that the divisions work on a positive number:
  // -12600 gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30, printed as "-03:30".
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;

  std::string_view target(msg.logger_name.data(), msg.logger_name.size());
  if (target.empty()) target = "<unnamed>";
  std::string place = msg.source.filename && *msg.source.filename
                          ? fmt::format("{}:{}", display_source_file(msg.source.filename), msg.source.line)
                          : std::string("<unnamed>");
  return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}{:02}:{:02}] {} [{}] {}: {}",
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, micros, sign, offset / 3600, (offset % 3600) / 60,
                     level_name(msg.level), target, place,
                     utils::str_util::escape_controls(std::string_view(msg.payload.data(), msg.payload.size())));
}

}  // namespace vantrel_iphone_lib::log
