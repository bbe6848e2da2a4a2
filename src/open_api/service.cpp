/*
 * Carries out script requests on phones by turning a device text into serials, the serials into
 * batches and each batch into a coroutine spawned on the API's executor. App commands and
 * screenshots to a folder share one loop that picks the plain or tunnel form per phone, while
 * photo and video pushes go to the port held in the device store. Handlers check the request
 * first, because a spawned task can no longer change the reply and has only the log for its
 * failures. The app listing is the exception: its batches hand their results back through one-shot
 * channels, and the handler waits for them before it answers.
 */
#include "open_api/service.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "apple/api.hpp"
#include "apple/command/screenshot.hpp"
#include "apple/tethra.hpp"
#include "model/json_record.hpp"
#include "open_api/dispatch.hpp"
#include "shell/services/folders.hpp"
#include "store/channel.hpp"
#include "store/client.hpp"
#include "utils/log.hpp"
#include "utils/os_helpers.hpp"
#include "utils/runtime.hpp"

namespace vantrel_iphone_lib::open_api::service {

namespace asio = boost::asio;
namespace tethra = apple::tethra;

namespace {

// Gives each phone a client of its own, aimed by udid, so a command can take it over by move
// without touching another phone's client.
tethra::TethraClient client_for(const std::string& serial) {
  auto client = tethra::local_client();
  client.udid = serial;
  return client;
}

// A helper command in its plain and tunnel (iOS 17 and later) forms.
using HelperCommand = asio::awaitable<Result<void>> (*)(tethra::TethraClient, std::string);

// The failure text is printed straight between the serial and the error message, so it brings its
// own colon. It is a view and must outlive the task, which the string literals used below do.
struct HelperTask {
  HelperCommand plain;
  HelperCommand tunnel;
  std::string_view failure;  // "启动app错误:" ...
  bool start = false;        // the start task logs more than the others
};

// One helper command per serial, in order; the version class picks its form. `argument` gives
// the command's text for a serial (the screenshot task names a new file each time).
asio::awaitable<void> run_helper_task(const HelperTask& task, const Group& group,
                                      const std::function<std::string()>& argument) {
  // The task, the group and the argument function are held by reference across every suspension.
  // Callers therefore have to await this coroutine directly, keeping their own frame alive, and
  // must not spawn it.
  for (const auto& serial : group) {
    std::string arg = argument();
    if (task.start) VLOG_INFO(kLogTarget, "启动应用：{} {}", serial, arg);
    auto client = client_for(serial);
    // The version query gets a clone because the client itself is moved into the command further
    // down.
    auto version = co_await apple::service::ios_version_class(client.clone());
    if (!version) {
      if (task.start) VLOG_ERROR(kLogTarget, "启动应用 ios版本错误");
      // An unreadable version skips this phone only; the loop goes on with the next serial.
      continue;
    }
    Result<void> done;
    // Class 2 selects the tunnel form and every other value the plain one, so a new version class
    // would run as plain until it is handled here.
    if (*version == 2) {
      if (task.start) VLOG_INFO(kLogTarget, "IOS3 启动应用：{} {}", serial, arg);
      done = co_await task.tunnel(std::move(client), std::move(arg));
    } else {
      done = co_await task.plain(std::move(client), std::move(arg));
    }
    if (!done) VLOG_ERROR(kLogTarget, "设备:{}{}{}", serial, task.failure, done.error().message);
  }
}

// Takes everything by value so that this frame owns what the loop refers to. The lambda returns a
// fresh copy of the text for each serial; handing out the text itself would leave it empty after
// the first phone's move.
asio::awaitable<void> run_with_text(HelperTask task, Group group, std::string text) {
  co_await run_helper_task(task, group, [&] { return text; });
}

// Resolves the request's devices and starts one task per batch, each with its own inputs.
template <class MakeTask>
asio::awaitable<void> start_batches(ActionCall& call, std::string_view name, MakeTask make_task) {
  // The task factory is called here, before this coroutine ends, so handlers may pass lambdas that
  // capture their locals by reference. The tasks themselves must take their inputs by value, since
  // they can outlive the handler. An empty device list still starts one task, whose empty group
  // does nothing.
  auto serials = co_await resolve_device_serials(call.request.devices);
  for (auto& batch : split_batches(serials, batch_size(call.action)))
    runtime::spawn(call.api.executor(), make_task(std::move(batch)), std::string(name), std::string(kLogTarget));
}

// Looks the file up for "uploadfile" and "installapp"; false with the reply set when it fails.
asio::awaitable<bool> local_file_found(ActionCall& call, const std::string& path) {
  auto found = co_await look_up_local_file(path);
  if (found) co_return true;
  // The detailed reason goes to the log, while the script gets only the general text.
  VLOG_ERROR(kLogTarget, "查找本地文件错误：{}", found.error().message);
  call.reply.response = WsResponse::fail("查找本地文件错误");
  co_return false;
}

}  // namespace

asio::awaitable<std::vector<std::string>> resolve_device_serials(std::string devices) {
  std::vector<std::string> serials;
  // Needed because the split below would turn an empty text into one empty serial.
  if (devices.empty()) co_return serials;
  if (devices == "all") {
    auto list = co_await tethra::device_list(tethra::local_client());
    if (!list) {
      VLOG_ERROR(kLogTarget, "获取设备列表错误, {}", list.error().message);
      co_return serials;
    }
    for (auto& entry : *list) serials.push_back(std::move(entry.udid));
    co_return serials;
  }
  std::size_t start = 0;
  for (;;) {
    // Traced for "a,,b,": commas at 1, 2 and 4 give "a", "" and "b", then the start is 5, the
    // length of the text, and the last piece is "". A start equal to the length is valid for
    // substr, so a trailing comma does not throw.
    auto comma = devices.find(',', start);
    serials.push_back(devices.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  co_return serials;
}

asio::awaitable<std::string> join_device_serials(std::string devices) {
  if (devices != "all") co_return devices;
  // Sorted: the store keeps no order, and the page and scripts see the same text each time.
  auto serials = co_await store::client::lookup();
  std::sort(serials.begin(), serials.end());
  std::string joined;
  for (const auto& serial : serials) {
    if (!joined.empty()) joined += ',';
    joined += serial;
  }
  co_return joined;
}

std::vector<Group> split_batches(const std::vector<std::string>& serials, std::size_t n) {
  std::vector<Group> batches;
  // n must be at least 1: with 0 and a non-empty list the loop below would never advance. For 12
  // serials and n = 5 it cuts 0-5, 5-10 and 10-12, the minimum keeping the last end inside the
  // list.
  if (serials.size() <= n) {
    batches.push_back(serials);
    return batches;
  }
  for (std::size_t at = 0; at < serials.size(); at += n)
    batches.emplace_back(serials.begin() + at, serials.begin() + std::min(serials.size(), at + n));
  return batches;
}

// Batches run side by side and phones within one in turn, so the size sets how many phones are
// worked on at once: 12 phones make two tasks at size 10 and three at size 5.
std::size_t batch_size(Action action) {
  return action == Action::applist || action == Action::stopapp ? 10 : 5;
}

asio::awaitable<void> open_api_start_app(Group group, std::string bundle_id) {
  co_await run_with_text({&tethra::app_launch, &tethra::app_launch_tunnel, "启动app错误:", true}, std::move(group),
                         std::move(bundle_id));
}

asio::awaitable<void> open_api_stop_app_task(Group group, std::string bundle_id) {
  co_await run_with_text({&tethra::app_stop, &tethra::app_stop_tunnel, "停止app错误:"}, std::move(group),
                         std::move(bundle_id));
}

asio::awaitable<void> open_api_install_app_task(Group group, std::string package_path) {
  co_await run_with_text({&tethra::app_install, &tethra::app_install_tunnel, "安装app错误:"}, std::move(group),
                         std::move(package_path));
}

asio::awaitable<void> open_api_uninstall_app_task(Group group, std::string bundle_id) {
  co_await run_with_text({&tethra::app_uninstall, &tethra::app_uninstall_tunnel, "卸载app错误:"}, std::move(group),
                         std::move(bundle_id));
}

asio::awaitable<void> open_api_screenshot_to_file(Group group, std::string folder) {
  // Static, so the reference held by the loop stays valid through every suspension.
  static constexpr HelperTask kTask{&tethra::screenshot_save, &tethra::screenshot_save_tunnel, "截图错误:"};
  co_await run_helper_task(kTask, group, [&] {
    // A new random name per phone keeps batches that write into the same folder at the same time
    // from overwriting each other. The name does not contain the serial.
    auto file = folder + "/" + tethra::uuid_to_string(tethra::random_uuid()) + ".png";
    VLOG_DEBUG(kLogTarget, "保存图片文件名:{}", file);
    return file;
  });
}

asio::awaitable<void> open_api_push_file(Group group, std::string file_path, std::uint32_t file_type) {
  for (const auto& serial : group) {
    // The push needs the phone's port from its store record, so a serial the store does not know
    // is logged and skipped.
    auto record = co_await store::client::query(serial);
    if (!record) {
      VLOG_ERROR(kLogTarget, "推送文件失败：未找到设备{}", serial);
      continue;
    }
    std::uint16_t port = record->wda_port.load();
    if (file_type == 1) {
      if (auto done = co_await apple::api::wda_import_photo(file_path, port); !done)
        VLOG_ERROR(kLogTarget, "设备:{} 推送图片到手机错误: {}", serial, done.error().message);
    } else if (file_type == 2) {
      if (auto done = co_await apple::api::wda_import_video(file_path, port); !done)
        VLOG_ERROR(kLogTarget, "设备:{} 推送视频到手机错误: {}", serial, done.error().message);
    } else {
      // Requests with another type are already refused by the upload handler, so this branch
      // serves direct callers of the task.
      VLOG_INFO(kLogTarget, "设备:{} 推送文件类型错误: {}", serial, file_type);
    }
  }
}

asio::awaitable<void> open_api_screenshot_to_phone_task(Group group) {
  for (auto& serial : group) co_await apple::command::push_screenshot_to_album(serial);
}

asio::awaitable<AppListMap> open_api_app_list_task(Group group) {
  AppListMap apps;
  for (const auto& serial : group) {
    auto list = co_await tethra::app_list(client_for(serial));
    if (!list) {
      VLOG_ERROR(kLogTarget, "设备:{} 查询app列表错误: {}", serial, list.error().message);
      // A phone whose query fails keeps its key with an empty list, unlike the phones of a task
      // that throws, which are absent from the merged result.
      apps[serial] = {};
      continue;
    }
    apps[serial] = std::move(*list);
  }
  co_return apps;
}

asio::awaitable<AppListMap> gather_app_lists(asio::any_io_executor executor, std::vector<Group> batches,
                                             AppListTask task) {
  // What a task ended with: its map, or the text of what it threw.
  using Outcome = std::variant<AppListMap, std::string>;
  std::vector<store::OneShotReceiver<Outcome>> outcomes;
  for (auto& batch : batches) {
    auto [sender, receiver] = store::one_shot<Outcome>(executor);
    // The lambda captures nothing on purpose: its coroutine outlives the lambda object, which is
    // gone after this loop pass, so captures would dangle. Parameters are kept in the coroutine's
    // own frame.
    auto run = [](AppListTask task, Group batch, store::OneShotSender<Outcome> sender) -> asio::awaitable<void> {
      Outcome outcome;
      // An exception becomes a value to send, so one failing batch reaches the collector as text
      // and the other batches keep their results.
      try {
        outcome = co_await task(std::move(batch));
      } catch (const std::exception& e) {
        outcome = std::string(e.what());
      } catch (...) {
        outcome = std::string("unknown exception");
      }
      sender.send(std::move(outcome));
    };
    runtime::spawn(executor, run(task, std::move(batch), std::move(sender)), "open api app list",
                   std::string(kLogTarget));
    // Receivers are only collected here and awaited after the last spawn; awaiting inside this
    // loop would run the batches one after another.
    outcomes.push_back(std::move(receiver));
  }
  AppListMap merged;
  for (auto& receiver : outcomes) {
    auto outcome = co_await receiver.receive();
    if (!outcome) {
      // The task was ended before it could answer (cancelled, or its runtime stopped).
      VLOG_ERROR(kLogTarget, "任务执行失败: task was cancelled");
      continue;
    }
    if (auto* failure = std::get_if<std::string>(&*outcome)) {
      VLOG_ERROR(kLogTarget, "任务执行失败: {}", *failure);
      continue;
    }
    // Assignment rather than insertion makes the later batch win when a serial was requested
    // twice.
    for (auto& [serial, apps] : std::get<AppListMap>(*outcome)) merged[serial] = std::move(apps);
  }
  co_return merged;
}

nlohmann::json app_list_value(const AppListMap& apps) {
  // Starts as an object so that no phones gives {} instead of null; the array below does the same
  // for a phone without apps, which gives [].
  auto value = nlohmann::json::object();
  for (const auto& [serial, list] : apps) {
    auto& out = value[serial] = nlohmann::json::array();
    for (const auto& app : list)
      out.push_back({{"app_name", app.app_name}, {"bundle_id", app.bundle_id}, {"icon", app.icon},
                     {"version", app.version}});
  }
  return value;
}

asio::awaitable<Result<void>> look_up_local_file(std::string path) {
  if (path.find('\0') != std::string::npos) co_return fail("the path holds a NUL character");
  // The one-shot channel carries the answer from the blocking thread to this coroutine, which
  // stays suspended meanwhile without holding a runtime thread.
  auto [sender, receiver] = store::one_shot<Result<void>>(co_await asio::this_coro::executor);
  // A thread of its own: reading metadata can block on a slow or hung file system.
  std::thread([sender = std::move(sender), path = std::move(path)]() mutable {
    // The error-code form of status is used because an exception leaving the thread's function
    // would terminate the program.
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    // A missing file can be reported through the returned status alone, so it is turned into an
    // error code here and both cases share one failure path. Only existence is tested: a folder
    // passes too.
    if (!ec && !std::filesystem::exists(status)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    // The detached thread owns both the sender and the path, so it can finish even if the waiting
    // coroutine has gone.
    sender.send(ec ? Result<void>(fail(ec.message())) : Result<void>());
  }).detach();
  auto found = co_await receiver.receive();
  if (!found) co_return fail("the file look-up ended without an answer");
  co_return *found;
}

std::string pictures_folder() {
  auto folders = shell::services::Folders::of_this_user(std::string(utils::kAppIdentifier));
  auto folder = folders.base(shell::services::BaseDir::Picture);
  // Without a home folder there is no pictures folder: the helper then fails to write there.
  return folder ? folder->string() : std::string(kDefaultSavePath);
}

asio::awaitable<void> on_screen(ActionCall& call) {
  VLOG_DEBUG(kLogTarget, "api 截图保存到手机 {}", model::json_record::debug_value(call.request.data));
  co_await start_batches(call, "open api screen",
                         [](Group batch) { return open_api_screenshot_to_phone_task(std::move(batch)); });
}

asio::awaitable<void> on_screenfile(ActionCall& call) {
  auto data = read_request_data(call, true);
  if (!data) co_return;
  // Chosen once per request, so all batches write into the same folder.
  std::string folder = data->save_path.empty() ? pictures_folder() : data->save_path;
  co_await start_batches(call, "open api screenfile",
                         [&](Group batch) { return open_api_screenshot_to_file(std::move(batch), folder); });
}

asio::awaitable<void> on_uploadfile(ActionCall& call) {
  auto data = read_request_data(call, false);
  if (!data) co_return;
  // Refused before any task starts, because inside a task a wrong type would only reach the log.
  if (data->file_type != 1 && data->file_type != 2) {
    call.reply.response = WsResponse::fail("请求参数错误");
    co_return;
  }
  if (!co_await local_file_found(call, data->file_path)) co_return;
  co_await start_batches(call, "open api uploadfile", [&](Group batch) {
    return open_api_push_file(std::move(batch), data->file_path, data->file_type);
  });
}

asio::awaitable<void> on_applist(ActionCall& call) {
  auto serials = co_await resolve_device_serials(call.request.devices);
  auto apps = co_await gather_app_lists(call.api.executor(), split_batches(serials, batch_size(call.action)));
  // Set before the data, since assigning the response replaces it as a whole. It is success even
  // when phones failed: with no devices the data is {}, and a phone that could not be queried
  // shows [].
  call.reply.response = WsResponse::success();
  call.reply.response.data = app_list_value(apps);
}

asio::awaitable<void> on_installapp(ActionCall& call) {
  auto data = read_request_data(call, false);
  if (!data) co_return;
  // One look-up for the whole request lets a wrong path fail the reply itself instead of failing
  // separately on each phone.
  if (!co_await local_file_found(call, data->file_path)) co_return;
  VLOG_INFO(kLogTarget, "安装文件路径：{}", data->file_path);
  co_await start_batches(call, "open api installapp",
                         [&](Group batch) { return open_api_install_app_task(std::move(batch), data->file_path); });
}

asio::awaitable<void> on_uninstallapp(ActionCall& call) {
  auto data = read_request_data(call, false);
  if (!data) co_return;
  co_await start_batches(call, "open api uninstallapp",
                         [&](Group batch) { return open_api_uninstall_app_task(std::move(batch), data->app); });
}

asio::awaitable<void> on_startapp(ActionCall& call) {
  auto data = read_request_data(call, false);
  if (!data) co_return;
  // Checked before the devices are resolved, so an empty app starts no task at all.
  if (data->app.empty()) {
    call.reply.response = WsResponse::fail("app不能为空");
    co_return;
  }
  VLOG_INFO(kLogTarget, "启动应用：{}", data->app);
  co_await start_batches(call, "open api startapp",
                         [&](Group batch) { return open_api_start_app(std::move(batch), data->app); });
}

asio::awaitable<void> on_stopapp(ActionCall& call) {
  auto data = read_request_data(call, false);
  if (!data) co_return;
  co_await start_batches(call, "open api stopapp",
                         [&](Group batch) { return open_api_stop_app_task(std::move(batch), data->app); });
}

}  // namespace vantrel_iphone_lib::open_api::service
