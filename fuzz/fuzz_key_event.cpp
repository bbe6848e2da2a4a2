// Fuzzes the reader of the page's key events, which anything that reaches the local WebSocket can
// send. The page's own shape is read without a JSON tree; for every text the answer (the record or
// the error text) must be the general reader's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/json_read.hpp"
#include "model/key_event.hpp"

namespace model = vantrel_iphone_lib::model;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = model::parse_key_event(text);
  auto value = model::json_read::parse(text);
  auto general = value ? model::read_key_event(*value) : vantrel_iphone_lib::Result<model::KeyEvent>(
                                                             std::unexpected(value.error()));
  if (read.has_value() != general.has_value()) std::abort();
  if (read ? !(*read == *general) : read.error().message != general.error().message) std::abort();
  return 0;
}
