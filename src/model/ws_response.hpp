#pragma once
// The Open API's reply record: {"code":10000,"message":"SUCCESS","data":null}. Written with its
// members in this order, an absent data as null, and data with its object members in ascending
// byte order; read by the rules of model/json_record.hpp (code and message required, data
// optional, an array form of exactly 3 elements).

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "model/json_read.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::model {

struct WsResponse {
  static constexpr std::int32_t kSuccessCode = 10000;
  static constexpr std::int32_t kFailCode = 10001;

  std::int32_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;

  static WsResponse success() { return {kSuccessCode, "SUCCESS", std::nullopt}; }
  static WsResponse fail(std::string message) {
    return {kFailCode, std::move(message), std::nullopt};
  }

  std::string to_json_text() const;
  void write_json(std::string& out) const;
  // WsResponse { code: 10000, message: "SUCCESS", data: None }
  std::string debug() const;

  bool operator==(const WsResponse&) const = default;
};

// `doc` is the parse that `value` belongs to, for its repeated names; null when there was none.
Result<WsResponse> read_ws_response(const nlohmann::json& value, const json_read::Document* doc = nullptr);

}  // namespace vantrel_iphone_lib::model
