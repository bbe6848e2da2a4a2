#include "open_api/relay.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/json_record.hpp"
#include "open_api/dispatch.hpp"
#include "open_api/service.hpp"
#include "store/emits.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::open_api::relay {

namespace asio = boost::asio;
using nlohmann::json;
using service::join_device_serials;
using service::resolve_device_serials;

namespace {

// The names of the page's groups of all phones and of untagged phones; no tag may take them.
constexpr std::array<std::string_view, 2> kReservedTags = {"全部手机", "未标签手机"};

bool is_reserved_tag(std::string_view name) {
  for (auto reserved : kReservedTags)
    if (name == reserved) return true;
  return false;
}

enum class Answer { page, at_once };

// Makes the reply a record for the page's connection carrying `relayed`. The page answers it
// itself, or (at once) the script is answered success now and the page gets the record too.
void make_relay(ActionCall& call, WsRequest relayed, Answer answer) {
  call.reply.to = call.api.web_connection_id_text();
  call.reply.is_recv = true;
  call.reply.is_from = answer == Answer::at_once;
  call.reply.request = std::move(relayed);
  call.reply.response = WsResponse::success();
}

// A copy of the script's request (its action as sent) with other devices and data.
WsRequest relayed(const ActionCall& call, std::string devices, std::optional<json> data) {
  return WsRequest{call.request.action, std::move(devices), std::move(data)};
}

// The call the page makes: {"key": function, "params": arguments as JSON text, ...}.
json page_call(std::string_view key, std::optional<std::string> params = std::nullopt) {
  json data = json::object();
  data["key"] = key;
  if (params) data["params"] = std::move(*params);
  return data;
}

// A JSON string, escaped as the page's JSON reader needs.
std::string json_string(std::string_view text) {
  std::string out;
  model::json_record::write_text(out, text);
  return out;
}

// A compact JSON array of strings; `separator` "," (", " only in "updatedevices").
std::string string_array(const std::vector<std::string>& texts, std::string_view separator = ",") {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += json_string(texts[i]);
  }
  out += ']';
  return out;
}

// "[name,[serials]]": a tag or task name and the phones it concerns.
std::string name_and_serials(std::string_view name, const std::vector<std::string>& serials) {
  return "[" + json_string(name) + "," + string_array(serials) + "]";
}

// The relays whose data names one page function and are answered by the page, without checks.
asio::awaitable<void> page_query(ActionCall& call, std::string_view key, bool get) {
  auto data = page_call(key);
  if (get) data["type"] = "get";
  make_relay(call, relayed(call, call.request.devices, std::move(data)), Answer::page);
  co_return;
}

// "addtagdevice", "removetagdevice", "actionremove", "autojsremove": a name and the serials, the
// serials also as the relayed request's devices.
asio::awaitable<void> name_with_serials(ActionCall& call, std::string_view key) {
  auto data = read_request_data(call, true);
  if (!data) co_return;
  auto serials = co_await resolve_device_serials(call.request.devices);
  make_relay(call, relayed(call, string_array(serials), page_call(key, name_and_serials(data->name, serials))),
             Answer::at_once);
}

// "actioncreate", "autojscreate": the task records with their devices replaced by the serials.
template <class Read>
asio::awaitable<void> create_tasks(ActionCall& call, std::string_view key, Read read_list) {
  if (!call.request.data) {
    call.reply.response = WsResponse::fail("请求参数不能为空");
    co_return;
  }
  auto tasks = read_list(*call.request.data);
  if (!tasks) {
    VLOG_DEBUG(connection::kLogTarget, "task list does not read: {}", tasks.error().message);
    call.reply.response = WsResponse::fail("请求参数错误");
    co_return;
  }
  auto serials = co_await resolve_device_serials(call.request.devices);
  for (auto& task : *tasks) task.devices = serials;
  ActionCreateParam param{std::string(key), std::move(*tasks)};
  make_relay(call, relayed(call, string_array(serials), to_value(param)), Answer::page);
}

// A pointer event's type: a signed 32-bit decimal number, an optional sign and digits only.
std::optional<std::int32_t> pointer_type(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // from_chars takes the minus itself; a plus it does not know.
  std::string_view number = text.front() == '+' ? digits : text;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

asio::awaitable<void> on_real_time_preview(ActionCall& call) {
  make_relay(call, call.request, Answer::page);
  if (call.request.data) {
    std::string payload;
    model::json_record::write_value(payload, *call.request.data);
    co_await store::emits::send("real_time_preview@@" + payload);
  }
  VLOG_DEBUG(service::kLogTarget, "real_time_preview txt: WsRequest {}", call.reply.debug());
}

asio::awaitable<void> on_list(ActionCall& call) {
  co_await page_query(call, "storage.devicesStore.deviceList", true);
}

asio::awaitable<void> on_updatedevices(ActionCall& call) {
  auto data = read_request_data(call, true);
  if (!data) co_return;
  json changes = json::object();
  if (!data->name.empty()) changes["name"] = data->name;
  if (data->sort > 0) changes["sort"] = data->sort;
  auto serials = co_await resolve_device_serials(call.request.devices);
  std::string params = "[" + string_array(serials, ", ") + ",";
  model::json_record::write_value(params, changes);
  params += "]";
  make_relay(call, relayed(call, call.request.devices, page_call("storage.devicesStore.changeDeviceInfoAndSave", params)),
             Answer::page);
}

asio::awaitable<void> on_pointerevent(ActionCall& call) {
  auto data = read_request_data(call, true);
  if (!data) co_return;
  auto type = pointer_type(data->type);
  if (!type || *type < 0 || *type > 10) {
    call.reply.response = WsResponse::fail("请求参数错误:type");
    co_return;
  }
  auto joined = co_await join_device_serials(call.request.devices);
  auto touches = [&](std::string_view phase, bool with_type) {
    auto d = page_call("openApi.controlTouches", string_array({joined, std::string(phase), data->x, data->y}));
    if (with_type) d["action_type"] = data->type;
    return d;
  };
  auto wheels = [&](std::string_view dx, std::string_view dy) {
    auto d = page_call("openApi.controlWheels",
                       string_array({joined, std::string(dx), std::string(dy), data->x, data->y}));
    d["action_type"] = data->type;
    return d;
  };
  constexpr std::array<std::string_view, 4> kSwipes = {"openApi.mockSwipeUp", "openApi.mockSwipeDown",
                                                        "openApi.mockSwipeLeft", "openApi.mockSwipeRight"};
  std::optional<json> page_data = call.request.data;  // type 3: the script's data as sent
  std::optional<json> reissue_data = call.request.data;
  switch (*type) {
    case 0: case 1: case 2: page_data = touches(data->type, false); break;
    case 3: break;
    case 4: page_data = wheels("-1", "0"); break;
    case 5: page_data = wheels("0", "-1"); break;
    case 6: case 7: case 8: case 9:
      page_data = page_call(kSwipes[*type - 6], string_array({joined}));
      break;
    case 10:
      // A click: the press now, the release 50 ms later through the reissue.
      page_data = touches("0", true);
      reissue_data = touches("1", true);
      break;
  }
  make_relay(call, relayed(call, joined, std::move(page_data)), Answer::at_once);
  call.reply.select_devices = call.request.devices;
  call.reply.reissue = relayed(call, joined, std::move(reissue_data));
}

asio::awaitable<void> on_pushevent(ActionCall& call) {
  auto data = read_request_data(call, true);
  if (!data) co_return;
  // Key-down reports; the writer of the page's connection sends their key-up twins.
  std::string_view report;
  if (data->type == "1") report = "[0, 0, 0, 0, 0, 187, 0, 0, 0, 0, 0, 0, 0, 0]";
  else if (data->type == "2") report = "[0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0]";
  else if (data->type == "3") report = "[4, 0]";
  else {
    call.reply.response = WsResponse::fail("请求参数错误:type");
    co_return;
  }
  auto joined = co_await join_device_serials(call.request.devices);
  auto page_data = page_call("openApi.pushEvent", "[" + json_string(joined) + "," + std::string(report) + "]");
  page_data["type"] = data->type;
  make_relay(call, relayed(call, joined, std::move(page_data)), Answer::at_once);
}

asio::awaitable<void> on_inputtext(ActionCall& call) {
  auto data = read_request_data(call, true);
  if (!data) co_return;
  auto joined = co_await join_device_serials(call.request.devices);
  make_relay(call, relayed(call, call.request.devices, page_call("openApi.controlInputs", string_array({joined, data->content}))),
             Answer::at_once);
}

asio::awaitable<void> on_gettags(ActionCall& call) { co_await page_query(call, "storage.tagsStore.allTags", true); }

asio::awaitable<void> on_addtag(ActionCall& call) {
  auto data = read_request_data(call, true);
  if (!data) co_return;
  if (is_reserved_tag(data->name)) {
    call.reply.response = WsResponse::fail("请求参数错误");
    co_return;
  }
  make_relay(call, relayed(call, call.request.devices, page_call("storage.tagsStore.addTag", string_array({data->name}))),
             Answer::at_once);
}

asio::awaitable<void> on_removetag(ActionCall& call) {
  auto data = read_request_data(call, true);
  if (!data) co_return;
  if (is_reserved_tag(data->name)) {
    call.reply.response = WsResponse::fail("请求参数错误");
    co_return;
  }
  make_relay(call,
             relayed(call, call.request.devices, page_call("storage.tagsStore.removeTag", string_array({data->name}))),
             Answer::at_once);
}

asio::awaitable<void> on_updatetag(ActionCall& call) {
  auto data = read_request_data(call, true);
  if (!data) co_return;
  // Only the tag being renamed is checked: the groups cannot be renamed.
  if (is_reserved_tag(data->old_name)) {
    call.reply.response = WsResponse::fail("请求参数错误");
    co_return;
  }
  make_relay(call,
             relayed(call, call.request.devices,
                     page_call("storage.tagsStore.renameTag", string_array({data->old_name, data->name}))),
             Answer::at_once);
}

asio::awaitable<void> on_addtagdevice(ActionCall& call) {
  co_await name_with_serials(call, "storage.tagsStore.addDevice");
}

asio::awaitable<void> on_removetagdevice(ActionCall& call) {
  co_await name_with_serials(call, "storage.tagsStore.removeDevice");
}

asio::awaitable<void> on_actiontasks(ActionCall& call) { co_await page_query(call, "actionTask.list", false); }

asio::awaitable<void> on_actioncreate(ActionCall& call) {
  co_await create_tasks(call, "actionTask.create", [](const json& v) { return read_action_create_list(v); });
}

asio::awaitable<void> on_actionremove(ActionCall& call) { co_await name_with_serials(call, "actionTask.remove"); }

asio::awaitable<void> on_autojstasks(ActionCall& call) { co_await page_query(call, "autojsTask.list", false); }

asio::awaitable<void> on_autojscreate(ActionCall& call) {
  co_await create_tasks(call, "autojsTask.create", [](const json& v) { return read_autojs_create_list(v); });
}

asio::awaitable<void> on_autojsremove(ActionCall& call) { co_await name_with_serials(call, "autojsTask.remove"); }

asio::awaitable<void> on_getglobalclipboard(ActionCall& call) {
  auto data = read_request_data(call, true);
  if (!data) co_return;
  auto serials = co_await resolve_device_serials(call.request.devices);
  auto serial_json = string_array(serials);
  make_relay(call, relayed(call, serial_json, page_call("globalClipboard.get", "[" + serial_json + "]")), Answer::page);
}

}  // namespace vantrel_iphone_lib::open_api::relay
