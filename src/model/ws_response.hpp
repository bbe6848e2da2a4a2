#pragma once
// The Open API's reply record: {"code":10000,"message":"SUCCESS","data":null}. Members in this
// order; an absent data is written as null.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vantrel_iphone_lib::model {

struct WsResponse {
  static constexpr std::int32_t kSuccessCode = 10000;
  static constexpr std::int32_t kFailCode = 10001;

  std::int32_t code = 0;
  std::string message;
  std::optional<nlohmann::ordered_json> data;

  static WsResponse success() { return {kSuccessCode, "SUCCESS", std::nullopt}; }
  static WsResponse fail(std::string message) {
    return {kFailCode, std::move(message), std::nullopt};
  }

  nlohmann::ordered_json to_json() const;
  std::string to_json_text() const;
};

}  // namespace vantrel_iphone_lib::model
