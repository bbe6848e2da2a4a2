#pragma once
// The payload record of the page event `client_message`: code 0 carries the number of connected
// phones in num_content, code 1 a message text (translated by the page) in str_content.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::model {

struct ClientMessage {
  std::uint8_t code = 0;
  std::string str_content;
  std::uint32_t num_content = 0;

  bool operator==(const ClientMessage&) const = default;

  // {"code":0,"str_content":"","num_content":3}: members in order, no blanks.
  static std::string serialize(const ClientMessage& message);
};

// Reads an object with all three members (others ignored) or an array of the three values.
Result<ClientMessage> read_client_message(const nlohmann::json& value);
Result<ClientMessage> parse_client_message(std::string_view text);

}  // namespace vantrel_iphone_lib::model
