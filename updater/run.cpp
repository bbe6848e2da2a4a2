/*
 * Carries one update from start to exit code. run opens the log, finds the update folder and calls
 * run_update, which waits for the client, ends the programs about to be replaced, copies the
 * files, clears the update folder and starts the client. Failures travel as RunFailure: an Exit
 * holds a code that is already decided, while an Error makes run offer a restart with
 * administrator rights. Processes, dialogs, time and elevation are reached through System.
 */
#include "updater/run.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "updater/files.hpp"
#include "updater/log.hpp"
#include "updater/names.hpp"
#include "updater/processes.hpp"

namespace updater {

namespace fs = std::filesystem;
using vantrel_iphone_lib::fail;

namespace {

constexpr std::string_view kAdminCaption = "需要管理员权限";
constexpr std::string_view kAdminText =
    "更新操作需要管理员权限才能完成。\n\n"
    "请确认后，系统将提示您以管理员身份重新启动更新程序。\n\n"
    "点击'确定'继续操作，或'取消'终止更新。";

// After a failure that administrator rights might cure: asks the user, and hands the whole run to
// an elevated copy. An updater that already has the rights never starts another copy (it would
// fail the same way, and the user would be asked again and again). Gives the exit code.
int hand_over_to_admin(System& sys) {
  if (sys.is_elevated()) {
    logger().error("退出更新...");
    return kExitFailed;
  }
  if (!prompt_for_admin_win_box(sys)) return kExitFailed;
  // The elevated copy does the whole update from here, so this process reports success without
  // waiting for its outcome.
  if (restart_with_admin(sys)) return kExitOk;
  logger().error("退出更新...");
  return kExitFailed;
}

// The installation folder: the parent of the folder that holds the updater.
Result<fs::path> installation_folder(System& sys) {
  auto self = sys.own_executable();
  if (!self) return std::unexpected(self.error());
  // With the updater at "/opt/app/tools/updater", tools is "/opt/app/tools" and root is
  // "/opt/app". The checks catch a path with no parent, since parent_path of "/" is "/" again.
  const fs::path tools = self->parent_path();
  if (tools.empty() || tools == *self) return fail("无法获取上级目录");
  const fs::path root = tools.parent_path();
  if (root.empty() || root == tools) return fail("无法获取客户端根目录");
  return root;
}

bool holds(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  // An error during the lookup gives false, so the file then counts as absent.
  return fs::exists(folder / name, ec);
}

std::unexpected<RunFailure> failed(Error e) { return std::unexpected<RunFailure>(std::move(e)); }
std::unexpected<RunFailure> exit_with(int code) { return std::unexpected<RunFailure>(Exit{code}); }

// Waits until the client has ended, ending it by force when it takes too long.
std::expected<void, RunFailure> wait_for_client(System& sys, const fs::path& install_dir,
                                                std::string_view client, const Timing& timing) {
  // Counts the polls for the log; the time limit is measured separately with sys.now().
  std::int32_t waited = 0;
  const auto start = sys.now();
  for (;;) {
    auto pid = is_running(sys, install_dir, client);
    if (!pid) return failed(pid.error());
    if (!*pid) break;
    // Checked after the lookup, so a client that has ended in the meantime is not treated as a
    // timeout.
    if (sys.now() - start > timing.patience) {
      logger().info("等待客户端退出超时，尝试强制关闭 ...");
      const std::string report = try_kill(sys, install_dir, client, **pid);
      // The report is searched as text: one ended process is enough to go on, and so is the
      // message that none was found. Otherwise the exit code of the handover becomes that of the
      // run.
      if (report.find("成功") != std::string::npos) break;
      return exit_with(hand_over_to_admin(sys));
    }
    ++waited;
    logger().info("等待客户端退出 {}s...", waited);
    sys.sleep(timing.poll);
  }
  if (waited > 0) logger().info("等待客户端已退出（{}）", waited);
  return {};
}

}  // namespace

std::optional<int> setup_logger(System& sys) {
  // If the working directory can't be read, "." stands in for it, and opening the log then shows
  // whether it is usable.
  const fs::path folder = sys.working_directory().value_or(fs::path("."));
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) {
      std::fprintf(stderr, "无法创建日志目录: %s\n", ec.message().c_str());
      // The log is not open yet, so the reason goes to standard error, and the elevated restart is
      // tried without the confirmation box.
      if (!sys.is_elevated() && restart_with_admin(sys)) return kExitOk;
      return kExitFailed;
    }
  }
  if (auto opened = open_log_file(folder / kLogFileName); !opened) {
    std::fprintf(stderr, "无法创建日志文件%s\n", opened.error().message.c_str());
    return kExitNoLogFile;
  }
  // An empty result means the log is ready and the run goes on; a number is the exit code to stop
  // with.
  return std::nullopt;
}

std::expected<fs::path, int> get_update_dir(System& sys) {
  // With no profile folder there is no update of this user to install; a shared fall-back
  // folder would let anyone plant files that the elevated updater installs.
  const auto profile = sys.profile_folder();
  if (!profile) {
    logger().error("无法获取用户目录");
    logger().error("更新目录不存在，退出更新程序");
    return std::unexpected(kExitFailed);
  }
  const fs::path update_dir = *profile / kUpdateFolderName;
  logger().info("获取当前用户目录：{}", profile->string());
  logger().info("获取更新目录...");
  std::error_code ec;
  if (!fs::exists(update_dir, ec)) {
    logger().error("更新目录不存在，退出更新程序");
    return std::unexpected(kExitFailed);
  }
  return update_dir;
}

std::expected<void, RunFailure> run_update(System& sys, const fs::path& update_dir,
                                           const Timing& timing) {
  logger().info("等待客户端...");
  sys.sleep(timing.settle);
  logger().info("获取到更新目录，开始执行更新...");

  auto install_dir = installation_folder(sys);
  if (!install_dir) return failed(install_dir.error());
  logger().info("执行检测...");

  std::string_view client;
  // The order decides when both executables are installed: kClientExe is found first and is the
  // one waited for.
  for (std::string_view name : {kClientExe, kOemClientExe}) {
    if (holds(*install_dir, name)) {
      client = name;
      logger().info("检测到 {}", name);
      break;
    }
  }
  if (client.empty()) {
    logger().error("未找到可执行程序，退出更新...");
    return exit_with(kExitFailed);
  }

  if (auto waited = wait_for_client(sys, *install_dir, client, timing); !waited) return waited;

  logger().info("执行更新...");
  // The names come from the update, not the installation, so the programs looked up next are those
  // whose files are about to be replaced.
  auto programs = find_exe_files_recursive(update_dir);
  if (!programs) return failed(programs.error());
  for (const auto& name : *programs) {
    auto pid = is_running(sys, *install_dir, name);
    if (!pid) return failed(pid.error());
    // The report is not checked: the copy renames new files over old ones, which Linux allows
    // while the old program is still running.
    if (*pid) try_kill(sys, *install_dir, name, **pid);
  }

  logger().info("开始更新文件...");
  if (auto copied = copy_directory_recursive(update_dir, *install_dir); !copied)
    return failed(copied.error());
  logger().info("文件更新完成");

  logger().info("清理临时目录...");
  std::error_code ec;
  // Comes after the copy has succeeded, so a failed copy leaves the update in place for another
  // attempt. If the clean-up itself fails, that is just logged, because the new files are already
  // installed.
  fs::remove_all(update_dir, ec);
  if (ec) logger().error("无法清理临时目录: {}", ec.message());

  // Looks again because the copy may have added an executable. If kOemClientExe was found before
  // and the update brought kClientExe, the latter is started.
  if (holds(*install_dir, kOemClientExe) && holds(*install_dir, kClientExe)) {
    logger().info("检测到客户端和OEM，等待启动客户端...");
    client = kClientExe;
  }
  const fs::path program = *install_dir / client;
  logger().info("启动客户端: '{}'", program.string());
  if (auto launched = launch_client(sys, program); !launched) return failed(launched.error());
  return {};
}

Result<void> launch_client(System& sys, const fs::path& program) {
  auto cwd = sys.working_directory();
  if (!cwd) return std::unexpected(cwd.error());
  fs::path dir = *cwd;
  // Started from "/opt/app/tools", the client gets "/opt/app" as its working directory; other
  // directories are passed on as they are.
  if (dir.filename() == kToolsFolderName) dir = dir.parent_path();
  return sys.start_program(program, dir);
}

bool prompt_for_admin_win_box(System& sys) { return sys.confirm(kAdminCaption, kAdminText); }

bool restart_with_admin(System& sys) {
  auto self = sys.own_executable();
  if (!self) {
    logger().error("无法获取可执行文件路径: {}", self.error());
    return false;
  }
  logger().info("以管理员身份重新启动: {}", self->string());
  // Success here means that the elevated start was accepted, not that the update has been
  // installed.
  if (auto started = sys.start_elevated(*self); !started) {
    logger().error("重新启动失败: {}", started.error());
    return false;
  }
  logger().info("已启动管理员权限请求");
  return true;
}

int run(System& sys, const Timing& timing) {
  // Comes first because the logger has no destination before it; its exit code ends the run at
  // once.
  if (auto code = setup_logger(sys)) return *code;
  logger().info("[系统启动] 更新程序启动 =====>");

  auto update_dir = get_update_dir(sys);
  if (!update_dir) return update_dir.error();
  logger().info("使用临时更新目录...");

  auto done = run_update(sys, *update_dir, timing);
  if (done) {
    logger().info("[系统完成] 更新完成");
    return kExitOk;
  }
  // An Exit is final: wait_for_client may already have asked for administrator rights, and going
  // on to the handover would ask the user a second time.
  if (const auto* exit = std::get_if<Exit>(&done.error())) return exit->code;
  logger().info("更新失败: {}", std::get<Error>(done.error()));
  return hand_over_to_admin(sys);
}

}  // namespace updater
