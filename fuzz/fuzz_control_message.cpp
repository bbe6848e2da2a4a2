// Fuzzes the control-message reader with what a page (or anything that reaches the local
// WebSocket) may send inside a KeyEvent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "apple/client/control_message.hpp"
#include "utils/str_util.hpp"

namespace client = vantrel_iphone_lib::apple::client;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto msg = client::parse_control_message(bytes);
  if (size == 0) {
    check(!msg);
    return 0;
  }
  if (!msg) {
    // Only a message too short for its kind is dropped.
    check(data[0] <= 3);
    return 0;
  }
  if (auto* text = std::get_if<client::TextReport>(&*msg)) {
    check(size >= 5);
    check(vantrel_iphone_lib::utils::str_util::is_valid_utf8(text->text));
  } else if (std::holds_alternative<client::KeyReport>(*msg)) {
    check(data[0] == 0 && size >= 14);
  } else if (std::holds_alternative<client::TouchReport>(*msg)) {
    check(data[0] == 2 && size >= 22);
  } else if (std::holds_alternative<client::ScrollReport>(*msg)) {
    check(data[0] == 3 && size >= 17);
  } else {
    check(data[0] > 3);
  }
  return 0;
}
