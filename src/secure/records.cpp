/*
 * Turns reply text into typed records, and the sign-in record back into JSON. A reader parses the
 * text, lets `members` line the fields up by position, then checks them in declared order, so the
 * first bad field decides the error. The typed readers at the end go through the header's
 * `read_data_result`, which takes the envelope from `read_data_result_json` and passes a non-null
 * `data` to their converter. Nothing is kept between calls.
 */
#include "secure/records.hpp"

#include "model/json_read.hpp"

namespace vantrel_iphone_lib::secure {

namespace jr = model::json_read;

namespace {

// The members of a record given as an object (by name; absent ones as nullptr) or as an array
// (by place, exactly `names.size()` of them).
Result<std::vector<const nlohmann::json*>> members(const nlohmann::json& value,
                                                    std::initializer_list<const char*> names,
                                                    std::string_view record) {
  // The pointers lead into `value`, so the caller must keep that JSON alive while it uses them.
  // For the names code, msg, data the object {"msg":"ok","code":1} gives [1, "ok", nullptr];
  // members with other names are ignored.
  std::vector<const nlohmann::json*> out;
  if (value.is_object()) {
    for (const char* name : names) {
      auto it = value.find(name);
      out.push_back(it == value.end() ? nullptr : &*it);
    }
    return out;
  }
  if (value.is_array()) {
    // An array cannot leave out an optional member: [100000,"ok"] fails for DataResult with 2
    // against 3, while [100000,"ok",null] is accepted. A nullptr entry therefore comes only from
    // the object form.
    if (value.size() != names.size())
      return failf("invalid length {}, expected struct {} with {} elements", value.size(), record, names.size());
    for (const auto& element : value) out.push_back(&element);
    return out;
  }
  return std::unexpected(jr::invalid_type(value, fmt::format("struct {}", record)));
}

}  // namespace

Result<ResponseResult> read_response_result(std::string_view body) {
  auto value = jr::parse(body, true);
  if (!value) return std::unexpected(value.error());
  auto m = members(*value, {"data"}, "ResponseResult");
  if (!m) return std::unexpected(m.error());
  if (!(*m)[0]) return std::unexpected(jr::missing_field("data"));
  auto data = jr::read_string(*(*m)[0]);
  if (!data) return std::unexpected(data.error());
  return ResponseResult{std::move(*data)};
}

Result<DataResult<nlohmann::json>> read_data_result_json(std::string_view bytes) {
  auto value = jr::parse(bytes, true);
  if (!value) return std::unexpected(value.error());
  auto m = members(*value, {"code", "msg", "data"}, "DataResult");
  if (!m) return std::unexpected(m.error());
  if (!(*m)[0]) return std::unexpected(jr::missing_field("code"));
  auto code = jr::read_u32(*(*m)[0]);
  if (!code) return std::unexpected(code.error());
  if (!(*m)[1]) return std::unexpected(jr::missing_field("msg"));
  auto msg = jr::read_string(*(*m)[1]);
  if (!msg) return std::unexpected(msg.error());
  DataResult<nlohmann::json> out{*code, std::move(*msg), std::nullopt};
  // Copied, because `value` dies when this function returns.
  if ((*m)[2] && !(*m)[2]->is_null()) out.data = *(*m)[2];
  return out;
}

Result<LoginData> read_login_data(const nlohmann::json& value) {
  auto m = members(value, {"token", "user_name", "phone_number", "invitation", "real_name", "identify_num", "create_time"},
                   "LoginData");
  if (!m) return std::unexpected(m.error());
  LoginData out;
  // `at` is the place of the name in the list given to `members` above; the two must be changed
  // together.
  auto required = [&](std::size_t at, const char* name, std::string& into) -> Result<void> {
    if (!(*m)[at]) return std::unexpected(jr::missing_field(name));
    auto text = jr::read_string(*(*m)[at]);
    if (!text) return std::unexpected(text.error());
    into = std::move(*text);
    return {};
  };
  // A missing member leaves `into` as none, but one that is present and cannot be read still fails
  // the whole record.
  auto optional = [&](std::size_t at, std::optional<std::string>& into) -> Result<void> {
    if (!(*m)[at]) return {};
    auto text = jr::read_optional_string(*(*m)[at]);
    if (!text) return std::unexpected(text.error());
    into = std::move(*text);
    return {};
  };
  // The braces run all seven steps, left to right, before the loop looks at the first result. With
  // both `token` and `create_time` missing the error names `token`. Steps after a failed one still
  // fill `out`, which is then dropped.
  for (auto step : {required(0, "token", out.token), required(1, "user_name", out.user_name),
                    optional(2, out.phone_number), optional(3, out.invitation), optional(4, out.real_name),
                    optional(5, out.identify_num), required(6, "create_time", out.create_time)})
    if (!step) return std::unexpected(step.error());
  return out;
}

std::string login_data_json(const LoginData& data) {
  // A default-constructed JSON value is null, which is how an absent text gets written.
  auto optional = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  nlohmann::json out = nlohmann::json::object();  // members in the order of their names
  out["create_time"] = data.create_time;
  out["identify_num"] = optional(data.identify_num);
  out["invitation"] = optional(data.invitation);
  out["phone_number"] = optional(data.phone_number);
  out["real_name"] = optional(data.real_name);
  out["token"] = data.token;
  out["user_name"] = data.user_name;
  return jr::dump(out);
}

Result<DataResult<LoginData>> read_login_data_result(std::string_view bytes) {
  // A reply without `data` still gives its code and message: {"code":5,"msg":"no"} succeeds with
  // no LoginData. If `data` is there but malformed, the whole reply becomes an error and the code
  // is lost.
  return read_data_result<LoginData>(bytes, [](const nlohmann::json& v) { return read_login_data(v); });
}

Result<DataResult<std::string>> read_text_data_result(std::string_view bytes) {
  return read_data_result<std::string>(bytes, [](const nlohmann::json& v) { return jr::read_string(v); });
}

Result<DataResult<bool>> read_flag_data_result(std::string_view bytes) {
  // A `data` of false gives an optional that holds false, so testing `reply->data` alone is true;
  // callers have to look at the value inside.
  return read_data_result<bool>(bytes, [](const nlohmann::json& v) { return jr::read_bool(v); });
}

}  // namespace vantrel_iphone_lib::secure
