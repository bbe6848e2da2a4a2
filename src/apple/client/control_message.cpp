/*
 * Decodes one control message from raw bytes into a variant, choosing the layout by the first
 * byte. Each case checks the length before the big-endian readers touch the span, since these do
 * no checks of their own.
 */
#include "apple/client/control_message.hpp"

#include "utils/str_util.hpp"

namespace vantrel_iphone_lib::apple::client {

namespace {

// Bytes are widened before the shift, as a plain int would reach its sign bit at 24. `at + 3` must
// lie inside the span.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

std::optional<ControlMessage> parse_control_message(std::span<const std::uint8_t> event) {
  if (event.empty()) return std::nullopt;
  switch (event[0]) {
    case 0:
      if (event.size() < 14) return std::nullopt;
      return KeyReport{event[1], be32(event, 2), be32(event, 10)};
    case 1: {
      if (event.size() < 5) return std::nullopt;
      // In 64 bits: a length near 2^32 must not wrap around and pass the check.
      std::uint64_t n = be32(event, 1);
      // Bytes 1 0 0 0 2 'h' 'i' give n = 2, and 5 + 2 fits the 7 bytes. Bytes after the text are
      // ignored.
      if (std::uint64_t{5} + n > event.size()) return std::nullopt;
      auto text = event.subspan(5, static_cast<std::size_t>(n));
      return TextReport{utils::str_util::to_utf8_lossy(
          std::string_view(reinterpret_cast<const char*>(text.data()), text.size()))};
    }
    case 2:
      if (event.size() < 22) return std::nullopt;
      return TouchReport{event[1], be32(event, 10), be32(event, 14), be16(event, 18), be16(event, 20)};
    case 3:
      if (event.size() < 17) return std::nullopt;
      return ScrollReport{be16(event, 15)};
    default:
      return OtherMessage{event[0]};
  }
}

}  // namespace vantrel_iphone_lib::apple::client
