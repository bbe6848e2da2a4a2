#pragma once
// The records the Open API exchanges as JSON: the client's request (WsRequest), the reply
// (model::WsResponse), the envelope that carries both between connections and to and from the
// page (ToResult), a request's parameters (Data), the page's device list (DeviceResponse), the
// relay data the writer reads back (OpenApiWebParam), the task records of "actioncreate" and
// "autojscreate", and the connection id. Read and written by the rules of model/json_record.hpp.
//
//   auto request = open_api::parse_ws_request(R"({"action":"list"})");  // devices "", no data
//   std::string text = open_api::to_json_text(reply);                    // a ToResult frame

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/json_read.hpp"
#include "model/ws_response.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::open_api {

using model::WsResponse;

// Every member has a default; data null reads as absent.
struct WsRequest {
  std::string action;   // as sent; the dispatcher compares it lower-cased
  std::string devices;  // "all", or serials joined by ","
  std::optional<nlohmann::json> data;

  std::string debug() const;
  bool operator==(const WsRequest&) const = default;
};

// Every member is required but the two optional ones; an array form has all 8.
struct ToResult {
  std::string from;  // id of the connection that sent the request
  std::string to;    // id of the connection the envelope is for
  bool is_recv = false;  // a request for the page to carry out
  bool is_from = false;  // goes back to `from`
  std::optional<std::string> select_devices;
  WsRequest request;
  std::optional<WsRequest> reissue;
  WsResponse response;

  std::string debug() const;
  bool operator==(const ToResult&) const = default;
};

// A request's parameters; every member has a default. JSON names are camel case ("filePath").
struct Data {
  std::string file_path;
  std::uint32_t file_type = 0;
  std::string content;
  std::string app;
  std::string save_path;
  std::string type;
  std::string x;
  std::string y;
  std::string old_name;
  std::string name;
  std::int32_t sort = 0;

  std::string debug() const;
  bool operator==(const Data&) const = default;
};

// One phone of the page's device list, as the writer hands it to a client.
struct DeviceResponse {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::string serial;
  std::string model;
  std::int32_t sort = 0;
  std::string name;
  std::string only_serial;
  bool hide = false;
  std::int32_t mode = 0;
  std::int64_t connect_time = 0;
  std::string intranet_ip;
  std::int32_t source_width = 0;
  std::int32_t source_height = 0;

  bool operator==(const DeviceResponse&) const = default;
};

// The relay data of a request for the page, read back by the writer.
struct OpenApiWebParam {
  std::string key;
  std::string params;
  std::string type;

  bool operator==(const OpenApiWebParam&) const = default;
};

struct ActionCreateData {
  std::string action_name;
  std::optional<std::vector<std::string>> start_times;
  std::int32_t count = 0;
  std::vector<std::int32_t> task_interval;
  std::int32_t device_interval = 0;
  std::optional<std::vector<std::string>> devices;

  bool operator==(const ActionCreateData&) const = default;
};

struct AutoJsCreateData {
  std::string path;
  std::optional<std::vector<std::string>> start_times;
  std::int32_t count = 0;
  std::vector<std::int32_t> task_interval;
  std::int32_t device_interval = 0;
  std::optional<std::vector<std::string>> devices;

  bool operator==(const AutoJsCreateData&) const = default;
};

// The relay data of "actioncreate" and "autojscreate"; written only.
struct ActionCreateParam {
  std::string key;  // "actionTask.create" or "autojsTask.create"
  std::variant<std::vector<ActionCreateData>, std::vector<AutoJsCreateData>> params;
};

// The id text of a connection ("0", "1", ...); log lines show ConnectionId("7").
struct ConnectionId {
  std::string id;

  std::string debug() const;
};

// Reading. A text must hold one JSON value with nothing but blanks around it. Errors name the
// record ("struct WsRequest"); they are for the log, never for a client.
Result<WsRequest> parse_ws_request(std::string_view text);
Result<ToResult> parse_to_result(std::string_view text);
// The same from a value already parsed; `doc` is its parse (for repeated names) or null.
Result<WsRequest> read_ws_request(const nlohmann::json& value, const model::json_read::Document* doc = nullptr);
Result<ToResult> read_to_result(const nlohmann::json& value, const model::json_read::Document* doc = nullptr);
// From a `data` value (a JSON value of a record, in which no name can repeat).
Result<Data> read_data(const nlohmann::json& value);
Result<std::vector<DeviceResponse>> read_device_list(const nlohmann::json& value);
Result<OpenApiWebParam> read_web_param(const nlohmann::json& value);
Result<std::vector<ActionCreateData>> read_action_create_list(const nlohmann::json& value);
Result<std::vector<AutoJsCreateData>> read_autojs_create_list(const nlohmann::json& value);

// Writing: records as compact JSON objects with every member in declared order.
std::string to_json_text(const WsRequest& request);
std::string to_json_text(const ToResult& result);
// Records turned into JSON values: objects whose members come out in ascending name order.
nlohmann::json to_value(const DeviceResponse& device);
nlohmann::json to_value(const OpenApiWebParam& param);
nlohmann::json to_value(const ActionCreateData& task);
nlohmann::json to_value(const AutoJsCreateData& task);
nlohmann::json to_value(const ActionCreateParam& param);

}  // namespace vantrel_iphone_lib::open_api
