/*
 * Walks the numeric entries of /proc and compares each live process, other than this one, with one
 * absolute path: first by executable link, then by the first word of its command line.
 */
#include "service_sim/follow.hpp"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>

namespace service_sim {

namespace fs = std::filesystem;

bool program_runs(const std::string& absolute_path) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    auto name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    if (std::to_string(::getpid()) == name) continue;
    std::string state;
    {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The name in parentheses may itself hold blanks or ")", so the last ")" is the one that
      // counts: in "42 (a) b) S 1" the state "S" stands two characters after it.
      auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size()) state = line.substr(close + 2, 1);
    }
    if (state == "Z" || state == "X") continue;  // ended, not yet reaped
    std::error_code link_error;
    auto exe = fs::read_symlink(entry.path() / "exe", link_error).string();
    constexpr std::string_view kDeleted = " (deleted)";
    // Linux adds this suffix to the link when the executable file was unlinked, as an upgrade does
    // under a running program.
    if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    if (!link_error && exe == absolute_path) return true;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::string first;
    std::getline(cmdline, first, '\0');
    if (first == absolute_path) return true;
  }
  return false;
}

}  // namespace service_sim
