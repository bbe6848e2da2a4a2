#include "model/ws_response.hpp"

#include "model/json_read.hpp"

namespace vantrel_iphone_lib::model {

nlohmann::ordered_json WsResponse::to_json() const {
  nlohmann::ordered_json out;
  out["code"] = code;
  out["message"] = message;
  out["data"] = data ? *data : nlohmann::ordered_json(nullptr);
  return out;
}

std::string WsResponse::to_json_text() const { return json_read::dump(to_json()); }

}  // namespace vantrel_iphone_lib::model
