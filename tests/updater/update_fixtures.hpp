#pragma once
// Helpers of the updater's tests: files in temporary folders, a snapshot of a folder tree to
// compare before and after, the log the updater wrote, and a system double that plays processes,
// boxes, clocks and program starts.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "updater/system.hpp"

namespace update_test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every entry below a folder (links not followed) with its kind, permissions and contents (long
// contents by size and hash, so that a failure message stays readable).
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    std::string value = std::to_string(static_cast<unsigned>(status.permissions())) + ":";
    if (fs::is_symlink(status)) value += "link->" + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(status)) value += "dir";
    else {
      const std::string content = read_file(it->path());
      value += content.size() <= 64 ? "file:" + content
                                    : "file of " + std::to_string(content.size()) + " bytes, hash " +
                                          std::to_string(std::hash<std::string>{}(content));
    }
    tree[fs::relative(it->path(), root).string()] = value;
  }
  return tree;
}

inline bool has_line_containing(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// A system double: a scripted process list, recorded ends and starts, scripted answers to the
// administrator box, and a clock that moves only when the run sleeps.
class FakeSystem : public updater::System {
 public:
  fs::path self_exe;
  fs::path cwd;
  std::optional<fs::path> home;
  bool elevated = true;
  std::uint32_t pid = 4242;

  std::vector<updater::ProcessInfo> running;
  bool process_list_fails = false;
  std::set<std::uint32_t> unkillable;
  std::vector<std::uint32_t> terminated;

  bool box_answer = false;
  int boxes_shown = 0;
  bool elevated_start_works = true;
  std::vector<fs::path> elevated_starts;
  std::vector<std::pair<fs::path, fs::path>> program_starts;  // program, working directory

  std::chrono::steady_clock::time_point clock{};
  int sleeps = 0;
  std::function<void(FakeSystem&)> on_sleep;

  updater::Result<fs::path> own_executable() override { return self_exe; }
  std::uint32_t own_pid() override { return pid; }
  updater::Result<fs::path> working_directory() override { return cwd; }
  std::optional<fs::path> profile_folder() override { return home; }
  bool is_elevated() override { return elevated; }

  updater::Result<std::vector<updater::ProcessInfo>> processes() override {
    if (process_list_fails) return vantrel_iphone_lib::fail("/proc: 无法读取");
    return running;
  }
  updater::Result<void> terminate(const updater::ProcessInfo& victim) override {
    if (unkillable.contains(victim.pid)) return vantrel_iphone_lib::fail("Operation not permitted");
    terminated.push_back(victim.pid);
    std::erase_if(running, [&](const updater::ProcessInfo& p) { return p.pid == victim.pid; });
    return {};
  }

  bool confirm(std::string_view, std::string_view) override {
    ++boxes_shown;
    return box_answer;
  }
  updater::Result<void> start_elevated(const fs::path& program) override {
    if (!elevated_start_works) return vantrel_iphone_lib::fail("pkexec: 未找到");
    elevated_starts.push_back(program);
    return {};
  }
  updater::Result<void> start_program(const fs::path& program, const fs::path& dir) override {
    program_starts.emplace_back(program, dir);
    return {};
  }

  void sleep(std::chrono::milliseconds d) override {
    clock += d;
    ++sleeps;
    if (on_sleep) on_sleep(*this);
  }
  std::chrono::steady_clock::time_point now() override { return clock; }
};

}  // namespace update_test
