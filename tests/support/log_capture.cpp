/*
 * Hooks a sink into the program's logging and keeps a copy of each line it receives. The logging
 * threads append under the sink's own mutex, and the queries search either a snapshot or, while
 * waiting, the live list under that mutex. The capture changes the filter for its lifetime and
 * puts the old one back when it goes.
 */
#include "support/log_capture.hpp"

#include <condition_variable>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "utils/log.hpp"

namespace vantrel_test {

namespace vlog = vantrel_iphone_lib::log;

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Line> snapshot() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(lines_mutex_);
    lines_.clear();
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(lines_mutex_);
    // The predicate is tested before the first sleep, so a line recorded earlier ends the wait at
    // once.
    return added_.wait_for(lock, timeout, [&] { return pred(lines_); });
  }

 protected:
  // The message only refers to its text, so the strings are copied here to outlive the call.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Line line{msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
              std::string(msg.payload.data(), msg.payload.size()),
              std::string(vlog::display_source_file(msg.source.filename)), msg.source.line};
    {
      std::lock_guard lock(lines_mutex_);
      lines_.push_back(std::move(line));
    }
    added_.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex lines_mutex_;
  std::condition_variable added_;
  std::vector<Line> lines_;
};

namespace {

// Counts lines, not occurrences: "a a" searched for "a" adds 1. An empty target matches every
// line.
std::size_t count_in(const std::vector<LogCapture::Line>& lines, std::string_view text,
                     std::string_view target) {
  std::size_t n = 0;
  for (const auto& l : lines)
    if ((target.empty() || l.target == target) && l.message.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace

// The current filter is saved in the initializer list, before the body replaces it.
LogCapture::LogCapture(std::string_view filter)
    : sink_(std::make_shared<Sink>()), previous_filter_(vlog::current_filter()) {
  (void)vlog::set_filter(filter);
  vlog::add_sink(sink_);
}

LogCapture::~LogCapture() {
  vlog::remove_sink(sink_);
  (void)vlog::set_filter(previous_filter_);
}

std::vector<LogCapture::Line> LogCapture::lines() const { return sink_->snapshot(); }

bool LogCapture::contains(std::string_view text, std::string_view target) const {
  return count(text, target) > 0;
}

std::size_t LogCapture::count(std::string_view text, std::string_view target) const {
  return count_in(sink_->snapshot(), text, target);
}

bool LogCapture::wait_for(std::string_view text, std::chrono::milliseconds timeout,
                          std::string_view target) const {
  // Runs with the sink's mutex held, so it searches the list it is given; calling count() here
  // would lock that mutex a second time.
  return sink_->wait([&](const std::vector<Line>& lines) { return count_in(lines, text, target) > 0; },
                     timeout);
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace vantrel_test
