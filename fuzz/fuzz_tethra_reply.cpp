// Fuzzes everything that reads a device helper reply: the tag, the line cutting, the device,
// identifier and app parsers and the version class, with the invariants callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apple/tethra_protocol.hpp"

namespace tethra = vantrel_iphone_lib::apple::tethra;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool trimmed(std::string_view s) { return tethra::trim(s).size() == s.size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  auto text = tethra::interpret_reply(reply);
  if (reply.size() < 4) check(text && text->empty());
  // The parsers also see texts that did not pass the decoder (a future caller may skip it).
  std::string_view body = text ? std::string_view(*text) : reply.substr(std::min<std::size_t>(4, reply.size()));

  auto lines = tethra::split_lines(body);
  for (const auto& line : lines) check(line.find('\n') == std::string::npos);
  if (body.empty()) check(lines.empty());

  if (auto devices = tethra::parse_device_list(body)) {
    check(devices->size() == lines.size());
    for (const auto& d : *devices) check(trimmed(d.udid) && trimmed(d.product_type));
  }
  if (auto entry = tethra::parse_device_entry(body)) {
    if (auto cls = tethra::version_class_of(entry->version)) check(*cls <= 2);
  }
  for (const auto& line : lines) {
    if (auto app = tethra::parse_app_line(line)) {
      check(app->icon.empty());
      check(trimmed(app->bundle_id) && trimmed(app->app_name) && trimmed(app->version));
      check(app->bundle_id.find(',') == std::string::npos && app->app_name.find(',') == std::string::npos);
    }
  }
  if (auto cls = tethra::version_class_of(body)) check(*cls <= 2);

  // A field that passes the check can never add a line or a field to the line.
  if (auto line = tethra::build_line(tethra::words::file_pull, {body, body})) {
    check(line->find('\n') == line->size() - 1);
    check(line->find(std::string_view("\0", 1)) == std::string::npos);
  }
  return 0;
}
