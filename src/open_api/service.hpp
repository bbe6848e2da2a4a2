#pragma once
// What the Open API does on the phones itself, without the page: start, stop, install and remove
// apps, list them, take screenshots into a folder or the album, push photos and videos.
//
//   co_await service::on_applist(call);   // a handler of the dispatcher (dispatch.hpp)
//
// A handler checks the request's data, turns its `devices` into serials, cuts them into batches
// of 5 or 10 and starts one task per batch; the task works through its serials one after the
// other and only logs what fails. Only "applist" waits for its tasks and answers with what they
// found; the others answer success once their tasks are started.
//
// Paths (a package to install, a file to push, a folder for screenshots) are paths on this
// computer, taken as the user's script gives them: the Open API is the user's own automation.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apple/tethra_protocol.hpp"
#include "open_api/actions.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::open_api {
struct ActionCall;
}

namespace vantrel_iphone_lib::open_api::service {

inline constexpr std::string_view kLogTarget = "vantrel_iphone_lib::open_api::service";
// The screenshot folder a script gets when it names none (see pictures_folder()).
inline constexpr std::string_view kDefaultSavePath = "D:\\Pictures";

using AppInfo = apple::tethra::AppInfo;
using AppListMap = std::map<std::string, std::vector<AppInfo>>;
using Group = std::vector<std::string>;

// `devices` as serials: "" none; exactly "all" the helper's device list (empty, with an error
// line, when the helper fails); anything else split at every "," with nothing trimmed.
boost::asio::awaitable<std::vector<std::string>> resolve_device_serials(std::string devices);
// `devices` unchanged, but "all" becomes every phone of the device store joined with ",".
boost::asio::awaitable<std::string> join_device_serials(std::string devices);

// At most n serials each, in order; a list of n or fewer (the empty one too) is one batch.
std::vector<Group> split_batches(const std::vector<std::string>& serials, std::size_t n);
// How many phones one task of the action takes (5 or 10).
std::size_t batch_size(Action action);

// The device tasks: each works through its group in order and logs what fails.
boost::asio::awaitable<void> open_api_start_app(Group group, std::string bundle_id);
boost::asio::awaitable<void> open_api_stop_app_task(Group group, std::string bundle_id);
boost::asio::awaitable<void> open_api_install_app_task(Group group, std::string package_path);
boost::asio::awaitable<void> open_api_uninstall_app_task(Group group, std::string bundle_id);
boost::asio::awaitable<void> open_api_screenshot_to_file(Group group, std::string folder);
boost::asio::awaitable<void> open_api_push_file(Group group, std::string file_path, std::uint32_t file_type);
boost::asio::awaitable<void> open_api_screenshot_to_phone_task(Group group);
boost::asio::awaitable<AppListMap> open_api_app_list_task(Group group);

// Runs `task` once per batch, all at once on `executor`, and merges their maps in starting order
// (a later entry for a serial replaces an earlier one). A task that throws or is cancelled is
// logged ("任务执行失败: ...") and its phones are missing from the result.
using AppListTask = std::function<boost::asio::awaitable<AppListMap>(Group)>;
boost::asio::awaitable<AppListMap> gather_app_lists(boost::asio::any_io_executor executor, std::vector<Group> batches,
                                                    AppListTask task = open_api_app_list_task);
// {"<serial>":[{"app_name":…,"bundle_id":…,"icon":…,"version":…},…],…}
nlohmann::json app_list_value(const AppListMap& apps);

// Whether a local file can be found (its metadata read), off the runtime's threads: a slow disk
// holds up no other task. A NUL in the path fails, since the system would read a shorter path.
boost::asio::awaitable<Result<void>> look_up_local_file(std::string path);

// The folder "D:\Pictures" stands for: the user's pictures folder (XDG_PICTURES_DIR, else
// ~/Pictures). Not created.
std::string pictures_folder();

// The eight handlers.
boost::asio::awaitable<void> on_screen(ActionCall& call);
boost::asio::awaitable<void> on_screenfile(ActionCall& call);
boost::asio::awaitable<void> on_uploadfile(ActionCall& call);
boost::asio::awaitable<void> on_applist(ActionCall& call);
boost::asio::awaitable<void> on_installapp(ActionCall& call);
boost::asio::awaitable<void> on_uninstallapp(ActionCall& call);
boost::asio::awaitable<void> on_startapp(ActionCall& call);
boost::asio::awaitable<void> on_stopapp(ActionCall& call);

}  // namespace vantrel_iphone_lib::open_api::service
