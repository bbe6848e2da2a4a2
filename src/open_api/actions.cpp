#include "open_api/actions.hpp"

namespace vantrel_iphone_lib::open_api {

namespace {

constexpr bool table_in_enum_order() {
  for (std::size_t i = 0; i < kActions.size(); ++i)
    if (static_cast<std::size_t>(kActions[i].action) != i) return false;
  return true;
}
static_assert(table_in_enum_order(), "kActions is indexed by Action");

// U+212A KELVIN SIGN in UTF-8; its lower case is "k".
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";

}  // namespace

std::string lower_case_action(std::string_view sent) {
  std::string out;
  out.reserve(sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    char c = sent[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (sent.substr(i, kKelvinSign.size()) == kKelvinSign) {
      out += 'k';
      i += kKelvinSign.size() - 1;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<Action> match_action(std::string_view sent) {
  // No name is longer than this; a longer text cannot match, however it lower-cases.
  constexpr std::size_t kLongestName = 18 * 3;
  if (sent.size() > kLongestName) return std::nullopt;
  const std::string lowered = lower_case_action(sent);
  for (const auto& info : kActions)
    if (info.name == lowered) return info.action;
  return std::nullopt;
}

}  // namespace vantrel_iphone_lib::open_api
