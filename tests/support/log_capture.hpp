#pragma once
// Records the log lines written while it lives, so a test can assert on what was logged:
//
//   vantrel_test::LogCapture log;            // filter "trace" until the end of the scope
//   ...
//   EXPECT_TRUE(log.contains("Invalid input"));
//   EXPECT_TRUE(log.wait_for("写入参数错误:"));  // for lines written by another thread

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace vantrel_test {

class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
    std::string file;  // as log lines show it, e.g. "src/utils/log.cpp"
    int line = 0;
  };

  // Sets the filter for the capture's life (the previous one comes back afterwards).
  explicit LogCapture(std::string_view filter = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // Whether a message holds the text; with a target, only lines of that target count.
  bool contains(std::string_view text, std::string_view target = {}) const;
  std::size_t count(std::string_view text, std::string_view target = {}) const;
  // Waits until a line holds the text (another thread may write it).
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                std::string_view target = {}) const;
  void clear();

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
  std::string previous_filter_;
};

}  // namespace vantrel_test
