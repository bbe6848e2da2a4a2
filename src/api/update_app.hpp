#pragma once
// Self-update: the download of an update archive into the update folder, its unpacking, the
// file version of the package's executable, and the hand-over to the updater.
//
//   auto r = co_await update_app::download_update_package(url, "3.5.60");  // r.success, r.message
//   auto v = update_app::read_file_version(folder / "vantrel_iphone");      // "3.5.60" or none
//   if (auto launched = update_app::launch_updater_elevated(); !launched) ...launched.error()...
//
// Nothing broken, partial or foreign reaches the updater (which installs as root): the archive
// comes only over https, streams to a file beside the update folder within a size cap and an
// idle limit, and only a complete archive replaces the folder; an unpacking that fails leaves the
// folder empty; names that climb out of it, links and anything but folders and plain files are
// never made.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/message_box.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::api::update_app {

inline constexpr std::string_view kLogTarget = "vantrel_iphone_lib::api::update_app";
// At least this much room on the program's disk before a download.
inline constexpr std::uint64_t kDiskThreshold = 1ull << 30;
// The device helper's image name, ended when the user starts an update.
inline constexpr std::string_view kHelperImage = "tethra.exe";
inline constexpr std::string_view kHintCaption = "温馨提示";
inline constexpr std::string_view kHintText =
    "标题：更新失败提示\n内容：投屏软件在更新时需要管理员权限，如果您在系统授权提示框中选择了【否】或【关闭】会导致"
    "更新失败。请重新启动投屏软件并授权管理员权限即可完成更新。";

// The outcome of a download, as the page's service answers look ({success, message, code,
// result, timestamp}); the timestamp is always 0.
struct DownloadResult {
  bool success = false;
  std::string message;
  std::uint16_t code = 0;
  std::string result;
  std::int64_t timestamp = 0;
};

// Where the update parts meet the system, and their waits; tests replace pieces.
struct UpdateSettings {
  std::chrono::milliseconds connect_timeout{20000};
  // No piece of the archive for this long ends the download.
  std::chrono::milliseconds idle_limit{120000};
  // An archive larger than this is refused while it arrives.
  std::uint64_t size_limit = 4ull << 30;
  // The device helper's image name, ended exactly (letter case counts) when the user updates.
  std::string helper_image{kHelperImage};
  // Between attempts to delete the unpacked archive.
  std::chrono::milliseconds delete_retry_pause{500};

  // Available bytes of the file system holding `folder` (statvfs).
  std::function<Result<std::uint64_t>(const std::filesystem::path& folder)> available_space;
  // The running program's executable (its folder decides the disk and holds tools/updater).
  std::function<Result<std::filesystem::path>()> executable_path;
  // The user's profile folder (the update folder lies in it).
  std::function<Result<std::filesystem::path>()> profile_dir;
  // Starts the updater; the error is an operating-system error code (ECANCELED: the user
  // dismissed the elevation prompt).
  std::function<std::expected<void, int>(const std::filesystem::path& updater)> launch;
  // Shows a box; none when it could not be shown.
  std::function<std::optional<platform::BoxAnswer>(const platform::MessageBox&)> show_box;
  // Ends the program with the code (the shell's quit).
  std::function<void(int)> exit_program;
};

// The settings with the system's pieces filled in.
UpdateSettings default_update_settings();
UpdateSettings update_settings();
void use_update_settings(UpdateSettings settings);

// `<profile>/.iphoneUpdateFiles`.
Result<std::filesystem::path> update_folder();

// The file version of an executable ("3.5.60.1"), one trailing ".0" removed ("3.5.60"); none
// when the file carries no version. The file is read, never run.
std::optional<std::string> read_file_version(const std::filesystem::path& file);

// Downloads `down_load_url` (https only) as vantrel-<version>.zip into the update folder and
// unpacks it there. One download at a time in the whole program.
boost::asio::awaitable<DownloadResult> download_update_package(std::string down_load_url, std::string version);

// Unpacks `archive` into `target` and then deletes the archive. False when the unpacking failed
// (logged with "解压失败: " or "[错误] 文件复制失败: "); skipped entries do not count as failure.
bool unzip_update_package(const std::filesystem::path& archive, const std::filesystem::path& target);

// Starts `<executable folder>/tools/updater`: directly when the program runs as root, else
// through the elevation prompt. The error is an operating-system error code.
std::expected<void, int> launch_updater_elevated();
// Ends every process whose image name is exactly the helper's ("tethra.exe").
void kill_helper_processes();
// Shows the hint box; OK ends the program with code 0, otherwise it returns.
void show_update_admin_hint();

// The page's start_updater: launch, then end the helper and the program; on failure the hint
// box, then the reply (null).
void start_updater();
// The forced-update road: launch and end the program at once (the helper is left running); on
// failure the hint box, then return.
void hand_over_forced_update();

}  // namespace vantrel_iphone_lib::api::update_app

namespace vantrel_iphone_lib::shell {
struct Invoke;
}

namespace vantrel_iphone_lib::api::update_app {
// The page's start_updater (no arguments). The hand-over may wait on the elevation prompt, so it
// runs on a thread of its own; the reply is null, and reaches the page only when the program
// still runs afterwards.
boost::asio::awaitable<void> on_start_updater(shell::Invoke call);
}  // namespace vantrel_iphone_lib::api::update_app
