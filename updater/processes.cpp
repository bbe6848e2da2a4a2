/*
 * Finds and ends the processes of one installation, matching each by image name and by the
 * location of its executable. is_running and try_kill each read a fresh process list and filter it
 * through is_installation_process, which relies on is_inside. The text that try_kill returns is
 * also its result: the caller searches it for a success word.
 */
#include "updater/processes.hpp"

#include <fmt/format.h>

#include "updater/log.hpp"
#include "updater/names.hpp"

namespace updater {

namespace fs = std::filesystem;

bool is_inside(const fs::path& path, const fs::path& folder) {
  auto trimmed = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    // "/opt/app/" normalises to a path with an empty last part, which would match no real file
    // name below it, so that part is dropped.
    if (!n.empty() && n.filename().empty()) n = n.parent_path();
    return n;
  };
  const fs::path p = trimmed(path);
  const fs::path f = trimmed(folder);
  // An empty folder has no parts to compare and would otherwise count as the parent of any path.
  if (f.empty()) return false;
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (pi == p.end() || *pi != *fi) return false;
  }
  // Something must be left after the folder's parts: "/opt/app" is not inside itself, while
  // "/opt/app2/x" has already failed at "app2".
  return pi != p.end();
}

bool is_installation_process(const ProcessInfo& process, std::string_view image,
                             const fs::path& install_dir, std::uint32_t self_pid) {
  return process.pid != self_pid && same_image(process.exe.filename().string(), image) &&
         is_inside(process.exe, install_dir);
}

Result<std::optional<std::uint32_t>> is_running(System& sys, const fs::path& install_dir,
                                                std::string_view program_name) {
  auto list = sys.processes();
  if (!list) return std::unexpected(list.error());
  const std::string image = image_name(program_name);
  const std::uint32_t self = sys.own_pid();
  for (const auto& p : *list) {
    if (is_installation_process(p, image, install_dir, self)) {
      logger().info("客户端 {} 正在运行 PID: {}", program_name, p.pid);
      return p.pid;
    }
  }
  logger().info("客户端 {} 未运行", program_name);
  return std::nullopt;
}

std::string try_kill(System& sys, const fs::path& install_dir, std::string_view program_name,
                     std::uint32_t pid) {
  const std::string image = image_name(program_name);
  auto list = sys.processes();
  if (!list) {
    // Nothing is known about the process then: that must not read as success.
    std::string piece = fmt::format("无法终止 {} (PID: {}): {}", image, pid, list.error());
    logger().info("{}", piece);
    return piece;
  }
  // Every process of the program is ended, not only `pid`.
  std::string report;
  const std::uint32_t self = sys.own_pid();
  for (const auto& p : *list) {
    if (!is_installation_process(p, image, install_dir, self)) continue;
    const std::string name = p.exe.filename().string();
    std::string piece = sys.terminate(p)
                            ? fmt::format("成功终止 {} (PID: {})", name, p.pid)
                            : fmt::format("无法终止 {} (PID: {}): 权限不足或进程受保护", name, p.pid);
    logger().info("{}", piece);
    report += piece;
  }
  // This text contains "成功" as well, so a client that ended by itself between the two lookups
  // counts as success for the caller.
  if (report.empty()) report = fmt::format("未找到进程 {} 进行已成功终止", image);
  return report;
}

}  // namespace updater
