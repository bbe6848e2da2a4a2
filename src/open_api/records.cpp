/*
 * Converts the Open API's records between JSON and C++ structs and formats some of them for the
 * log. Reading is table-driven: a Shape names a record's members, read_record finds them in the
 * JSON value, and a fill function copies them out by position. Parsing a text adds one step in
 * front, and nested records go through the same readers. Writing takes two ways: frames are
 * appended to a string by hand to keep the declared member order, while relay data is built as
 * JSON values, whose members nlohmann sorts by name.
 */
#include "open_api/records.hpp"

#include <array>

#include <fmt/format.h>

#include "model/json_record.hpp"
#include "model/key_event.hpp"

namespace vantrel_iphone_lib::open_api {

using nlohmann::json;
namespace jr = model::json_read;
namespace rec = model::json_record;
using model::debug_quote;

namespace {

// A member's place in such an array is the number its reader passes to Fields: "data" stands at 2
// and is read by value(2, r.data). Reordering a list without its fill function would put values
// into the wrong fields.
constexpr std::array<std::string_view, 3> kWsRequestMembers = {"action", "devices", "data"};
constexpr rec::Shape kWsRequest{"WsRequest", kWsRequestMembers, 0, true};

// Bit i of the mask below stands for member i, counted from the lowest bit. 0b10101111 leaves bits
// 4 and 6 clear, the places of "select_devices" and "reissue"; inserting a member shifts the bits
// after it.
constexpr std::array<std::string_view, 8> kToResultMembers = {
    "from", "to", "is_recv", "is_from", "select_devices", "request", "reissue", "response"};
// Everything but select_devices and reissue.
constexpr rec::Shape kToResult{"ToResult", kToResultMembers, 0b10101111, false};

constexpr std::array<std::string_view, 11> kDataMembers = {
    "filePath", "fileType", "content", "app", "savePath", "type", "x", "y", "oldName", "name", "sort"};
constexpr rec::Shape kData{"Data", kDataMembers, 0, true};

constexpr std::array<std::string_view, 13> kDeviceMembers = {
    "width", "height", "serial", "model", "sort", "name", "onlySerial",
    "hide", "mode", "connectTime", "intranetIp", "sourceWidth", "sourceHeight"};
constexpr rec::Shape kDevice{"DeviceResponse", kDeviceMembers, 0, true};

constexpr std::array<std::string_view, 3> kWebParamMembers = {"key", "params", "type"};
constexpr rec::Shape kWebParam{"OpenApiWebParam", kWebParamMembers, 0, true};

constexpr std::array<std::string_view, 6> kActionCreateMembers = {
    "actionName", "startTimes", "count", "taskInterval", "deviceInterval", "devices"};
constexpr rec::Shape kActionCreate{"ActionCreateData", kActionCreateMembers, 0, true};

constexpr std::array<std::string_view, 6> kAutoJsCreateMembers = {
    "path", "startTimes", "count", "taskInterval", "deviceInterval", "devices"};
constexpr rec::Shape kAutoJsCreate{"AutoJsCreateData", kAutoJsCreateMembers, 0, true};

// Finds the members of one record and reads them with `fill(Fields&, T&)`.
template <class T, std::size_t N, class Fill>
Result<T> read_record(const rec::Shape& shape, const json& value, const jr::Document* doc, Fill fill) {
  // Starts with every pointer null, one slot for each name in the shape.
  std::array<const json*, N> found{};
  if (auto r = rec::find_members(shape, value, doc, found); !r) return std::unexpected(r.error());
  T out;
  rec::Fields fields(shape, found);
  // The fill function returns nothing, so a member of the wrong kind shows only in
  // fields.result(). Until that check passes, `out` may be half filled, and it is dropped on an
  // error.
  fill(fields, out);
  if (auto r = fields.result(); !r) return std::unexpected(r.error());
  return out;
}

// A whole text read as one record; a text that is not JSON names the record too.
template <class T, class Read>
Result<T> parse_record(std::string_view text, std::string_view name, Read read) {
  // The parsed document lives in this frame and must outlast `read`, which gets both the value and
  // a pointer to the document. The records own their strings and JSON, so the result can leave.
  auto doc = jr::parse_document(text);
  if (!doc) return failf("{} (struct {})", doc.error().message, name);
  return read(doc->value, &*doc);
}

// The task records share every member but the first.
template <class Task>
void fill_task(rec::Fields& f, Task& t, std::string& first) {
  // `first` is a reference to the task's own action_name or path, passed apart because the field's
  // name differs by type. Both member lists must keep "startTimes" to "devices" at places 1 to 5
  // for this to serve both.
  f.text(0, first)
      .optional_texts(1, t.start_times)
      .i32(2, t.count)
      .i32s(3, t.task_interval)
      .i32(4, t.device_interval)
      .optional_texts(5, t.devices);
}

template <class Task>
json task_value(const Task& t, std::string_view first_name, const std::string& first) {
  json out = json::object();
  out[std::string(first_name)] = first;
  // An absent list is written as null and an empty one as [], so the two stay distinct.
  out["startTimes"] = t.start_times ? json(*t.start_times) : json(nullptr);
  out["count"] = t.count;
  out["taskInterval"] = t.task_interval;
  out["deviceInterval"] = t.device_interval;
  out["devices"] = t.devices ? json(*t.devices) : json(nullptr);
  return out;
}

// Appends instead of returning a string, so the same code writes a request on its own and inside a
// ToResult. Going through a json object would put "data" before "devices".
void write_request(std::string& out, const WsRequest& r) {
  out += "{\"action\":";
  rec::write_text(out, r.action);
  out += ",\"devices\":";
  rec::write_text(out, r.devices);
  out += ",\"data\":";
  rec::write_optional_value(out, r.data);
  out += '}';
}

}  // namespace

Result<WsRequest> read_ws_request(const json& value, const jr::Document* doc) {
  return read_record<WsRequest, kWsRequestMembers.size()>(kWsRequest, value, doc, [](rec::Fields& f, WsRequest& r) {
    f.text(0, r.action).text(1, r.devices).value(2, r.data);
  });
}

// The request, the reissue and the response all get the same `doc`, so the check for repeated
// names reaches into the nested records too.
Result<ToResult> read_to_result(const json& value, const jr::Document* doc) {
  auto request = [doc](const json& v) { return read_ws_request(v, doc); };
  auto response = [doc](const json& v) { return model::read_ws_response(v, doc); };
  return read_record<ToResult, kToResultMembers.size()>(kToResult, value, doc, [&](rec::Fields& f, ToResult& r) {
    f.text(0, r.from)
        .text(1, r.to)
        .boolean(2, r.is_recv)
        .boolean(3, r.is_from)
        .optional_text(4, r.select_devices)
        .record(5, r.request, request)
        .optional_record(6, r.reissue, request)
        .record(7, r.response, response);
  });
}

Result<WsRequest> parse_ws_request(std::string_view text) {
  return parse_record<WsRequest>(text, "WsRequest", [](const json& v, const jr::Document* doc) {
    return read_ws_request(v, doc);
  });
}

Result<ToResult> parse_to_result(std::string_view text) {
  return parse_record<ToResult>(text, "ToResult", [](const json& v, const jr::Document* doc) {
    return read_to_result(v, doc);
  });
}

// Coordinates and `type` stay text here: the pointer handler checks the type's range itself and
// hands x and y on unchanged. A missing "sort" stays 0, which on_updatedevices takes as no change,
// just like a 0 that was sent.
Result<Data> read_data(const json& value) {
  return read_record<Data, kDataMembers.size()>(kData, value, nullptr, [](rec::Fields& f, Data& d) {
    f.text(0, d.file_path)
        .u32(1, d.file_type)
        .text(2, d.content)
        .text(3, d.app)
        .text(4, d.save_path)
        .text(5, d.type)
        .text(6, d.x)
        .text(7, d.y)
        .text(8, d.old_name)
        .text(9, d.name)
        .i32(10, d.sort);
  });
}

namespace {

Result<DeviceResponse> read_device(const json& value) {
  return read_record<DeviceResponse, kDeviceMembers.size()>(kDevice, value, nullptr, [](rec::Fields& f, DeviceResponse& d) {
    f.i32(0, d.width)
        .i32(1, d.height)
        .text(2, d.serial)
        .text(3, d.model)
        .i32(4, d.sort)
        .text(5, d.name)
        .text(6, d.only_serial)
        .boolean(7, d.hide)
        .i32(8, d.mode)
        .i64(9, d.connect_time)
        .text(10, d.intranet_ip)
        .i32(11, d.source_width)
        .i32(12, d.source_height);
  });
}

// The two task readers differ only in the shape and in the field that takes place 0.
Result<ActionCreateData> read_action_create(const json& value) {
  return read_record<ActionCreateData, kActionCreateMembers.size()>(
      kActionCreate, value, nullptr, [](rec::Fields& f, ActionCreateData& t) { fill_task(f, t, t.action_name); });
}

Result<AutoJsCreateData> read_autojs_create(const json& value) {
  return read_record<AutoJsCreateData, kAutoJsCreateMembers.size()>(
      kAutoJsCreate, value, nullptr, [](rec::Fields& f, AutoJsCreateData& t) { fill_task(f, t, t.path); });
}

}  // namespace

// The outcome is one list or one error for the whole value, not a result per phone.
Result<std::vector<DeviceResponse>> read_device_list(const json& value) {
  return rec::read_list<DeviceResponse>(value, read_device);
}

// Relay data need not carry all three members: page_call leaves out "params" when it has none, as
// for "actiontasks", and the field then stays an empty string.
Result<OpenApiWebParam> read_web_param(const json& value) {
  return read_record<OpenApiWebParam, kWebParamMembers.size()>(kWebParam, value, nullptr,
                                                               [](rec::Fields& f, OpenApiWebParam& p) {
                                                                 f.text(0, p.key).text(1, p.params).text(2, p.type);
                                                               });
}

Result<std::vector<ActionCreateData>> read_action_create_list(const json& value) {
  return rec::read_list<ActionCreateData>(value, read_action_create);
}

Result<std::vector<AutoJsCreateData>> read_autojs_create_list(const json& value) {
  return rec::read_list<AutoJsCreateData>(value, read_autojs_create);
}

std::string to_json_text(const WsRequest& request) {
  std::string out;
  write_request(out, request);
  return out;
}

// Writes the members in the order of kToResultMembers, so a frame has the layout that
// read_to_result names.
std::string to_json_text(const ToResult& r) {
  std::string out;
  // Only a starting capacity to save reallocations; longer frames grow as usual.
  out.reserve(160);
  out += "{\"from\":";
  rec::write_text(out, r.from);
  out += ",\"to\":";
  rec::write_text(out, r.to);
  out += ",\"is_recv\":";
  rec::write_bool(out, r.is_recv);
  out += ",\"is_from\":";
  rec::write_bool(out, r.is_from);
  out += ",\"select_devices\":";
  rec::write_optional_text(out, r.select_devices);
  out += ",\"request\":";
  write_request(out, r.request);
  out += ",\"reissue\":";
  // An absent reissue is written as null, not left out, so the frame has all eight members.
  if (r.reissue)
    write_request(out, *r.reissue);
  else
    out += "null";
  out += ",\"response\":";
  r.response.write_json(out);
  out += '}';
  return out;
}

// nlohmann takes a brace list of pairs that each begin with a string as an object. The names must
// match kDeviceMembers for read_device to find them again; their order here has no effect on the
// output.
json to_value(const DeviceResponse& d) {
  return json{{"width", d.width},           {"height", d.height},         {"serial", d.serial},
              {"model", d.model},           {"sort", d.sort},             {"name", d.name},
              {"onlySerial", d.only_serial}, {"hide", d.hide},             {"mode", d.mode},
              {"connectTime", d.connect_time}, {"intranetIp", d.intranet_ip}, {"sourceWidth", d.source_width},
              {"sourceHeight", d.source_height}};
}

// Writes all three members even when they are empty, unlike page_call.
json to_value(const OpenApiWebParam& p) { return json{{"key", p.key}, {"params", p.params}, {"type", p.type}}; }

json to_value(const ActionCreateData& t) { return task_value(t, "actionName", t.action_name); }

json to_value(const AutoJsCreateData& t) { return task_value(t, "path", t.path); }

// The visitor is generic, so the type of the list held in the variant selects the to_value
// overload, and with it "actionName" or "path" as the first member.
json to_value(const ActionCreateParam& p) {
  // Must begin as an array: a default json is null, and an empty task list would then be written
  // as null instead of [].
  json params = json::array();
  std::visit([&params](const auto& list) {
    for (const auto& task : list) params.push_back(to_value(task));
  }, p.params);
  return json{{"key", p.key}, {"params", std::move(params)}};
}

// The doubled braces are fmt's escape for a single one, so the text begins with WsRequest {
// action: and is for logs, not JSON.
std::string WsRequest::debug() const {
  return fmt::format("WsRequest {{ action: {}, devices: {}, data: {} }}", debug_quote(action), debug_quote(devices),
                     rec::debug_value(data));
}

// A reissue shows as Some(WsRequest { ... }) and a missing one as None.
std::string ToResult::debug() const {
  return fmt::format(
      "ToResult {{ from: {}, to: {}, is_recv: {}, is_from: {}, select_devices: {}, request: {}, reissue: {}, "
      "response: {} }}",
      debug_quote(from), debug_quote(to), is_recv, is_from, rec::debug_optional_text(select_devices),
      request.debug(), reissue ? "Some(" + reissue->debug() + ")" : std::string("None"), response.debug());
}

// Uses the JSON names, such as filePath, not the C++ field names, so a log line can be compared
// with what the client sent.
std::string Data::debug() const {
  return fmt::format(
      "Data {{ filePath: {}, fileType: {}, content: {}, app: {}, savePath: {}, type: {}, x: {}, y: {}, "
      "oldName: {}, name: {}, sort: {} }}",
      debug_quote(file_path), file_type, debug_quote(content), debug_quote(app), debug_quote(save_path),
      debug_quote(type), debug_quote(x), debug_quote(y), debug_quote(old_name), debug_quote(name), sort);
}

std::string ConnectionId::debug() const { return fmt::format("ConnectionId({})", debug_quote(id)); }

}  // namespace vantrel_iphone_lib::open_api
