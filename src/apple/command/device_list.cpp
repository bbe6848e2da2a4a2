/*
 * Turns the helper's device entries into plain text with one line per phone and answers the page
 * with it. On the way an entry's product type is looked up in a constant table, and its name is
 * cleared of the characters that separate columns and lines. The text functions keep no state
 * between calls and talk to nobody; the exchange with the helper takes place in the command
 * handler alone.
 */
#include "apple/command/device_list.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "app/command_args.hpp"
#include "apple/command/common.hpp"
#include "apple/tethra.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::apple::command {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

// clang-format off
constexpr std::array<Row, 61> kModelNames = {{
    {"iPhone1,1", "iPhone"},
    {"iPhone1,2", "iPhone 3G"},
    {"iPhone2,1", "iPhone 3GS"},
    {"iPhone3,1", "iPhone 4"}, {"iPhone3,2", "iPhone 4"}, {"iPhone3,3", "iPhone 4"},
    {"iPhone4,1", "iPhone 4S"},
    {"iPhone5,1", "iPhone 5"}, {"iPhone5,2", "iPhone 5"},
    {"iPhone5,3", "iPhone 5c"}, {"iPhone5,4", "iPhone 5c"},
    {"iPhone6,1", "iPhone 5s"}, {"iPhone6,2", "iPhone 5s"},
    {"iPhone7,1", "iPhone 6 Plus"},
    {"iPhone7,2", "iPhone 6"},
    {"iPhone8,1", "iPhone 6s"},
    {"iPhone8,2", "iPhone 6s Plus"},
    {"iPhone8,4", "iPhone SE (1st gen)"},
    {"iPhone9,1", "iPhone 7"}, {"iPhone9,3", "iPhone 7"},
    {"iPhone9,2", "iPhone 7 Plus"}, {"iPhone9,4", "iPhone 7 Plus"},
    {"iPhone10,1", "iPhone 8"}, {"iPhone10,4", "iPhone 8"},
    {"iPhone10,2", "iPhone 8 Plus"}, {"iPhone10,5", "iPhone 8 Plus"},
    {"iPhone10,3", "iPhone X"}, {"iPhone10,6", "iPhone X"},
    {"iPhone11,2", "iPhone XS"},
    {"iPhone11,4", "iPhone XS Max"}, {"iPhone11,6", "iPhone XS Max"},
    {"iPhone11,8", "iPhone XR"},
    {"iPhone12,1", "iPhone 11"},
    {"iPhone12,3", "iPhone 11 Pro"},
    {"iPhone12,5", "iPhone 11 Pro Max"},
    {"iPhone12,8", "iPhone SE (2nd gen)"},
    {"iPhone13,1", "iPhone 12 mini"},
    {"iPhone13,2", "iPhone 12"},
    {"iPhone13,3", "iPhone 12 Pro"},
    {"iPhone13,4", "iPhone 12 Pro Max"},
    {"iPhone14,4", "iPhone 13 mini"},
    {"iPhone14,5", "iPhone 13"},
    {"iPhone14,2", "iPhone 13 Pro"},
    {"iPhone14,3", "iPhone 13 Pro Max"},
    {"iPhone14,6", "iPhone SE (3rd gen)"},
    {"iPhone14,7", "iPhone 14"},
    {"iPhone14,8", "iPhone 14 Plus"},
    {"iPhone15,2", "iPhone 14 Pro"},
    {"iPhone15,3", "iPhone 14 Pro Max"},
    {"iPhone15,4", "iPhone 15"},
    {"iPhone15,5", "iPhone 15 Plus"},
    {"iPhone16,1", "iPhone 15 Pro"},
    {"iPhone16,2", "iPhone 15 Pro Max"},
    {"iPhone17,1", "iPhone 16"},
    {"iPhone17,2", "iPhone 16 Plus"},
    {"iPhone17,3", "iPhone 16 Pro"},
    {"iPhone17,4", "iPhone 16 Pro Max"},
    {"iPhone18,1", "iPhone 17"},
    {"iPhone18,2", "iPhone 17 Plus"},
    {"iPhone18,3", "iPhone 17 Pro"},
    {"iPhone18,4", "iPhone 17 Pro Max"},
}};
// clang-format on

// The page cuts the text at line ends and the lines at ",": neither may come from a name.
std::string column_safe(std::string_view text) {
  std::string out(text);
  // Characters are swapped one for one, so the length stays the same: "Anna,\r\nB" becomes "Anna",
  // three blanks and "B".
  std::replace_if(out.begin(), out.end(), [](char c) { return c == ',' || c == '\n' || c == '\r'; }, ' ');
  return out;
}

}  // namespace

// The result views a string literal, either from the table or "unknown", so it stays valid after
// `product_type` is gone. The whole text has to match: "iPhone10,3" gives "iPhone X", while
// "iphone10,3" and "iPhone10" give "unknown".
std::string_view model_name(std::string_view product_type) {
  auto it = std::find_if(kModelNames.begin(), kModelNames.end(),
                         [&](const Row& row) { return row.first == product_type; });
  return it == kModelNames.end() ? std::string_view("unknown") : it->second;
}

std::string device_list_text(const std::vector<tethra::DeviceEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    // An entry with udid "u1", type "iPhone12,1", name "Anna,B" and version "17.2" gives
    // "u1,iPhone 11,Anna B,17.2\n". The separators are written for empty fields too, so the
    // columns keep their positions, and a phone with an unlisted type still gets its line.
    text.append(entry.udid).append(",");
    text.append(model_name(entry.product_type)).append(",");
    text.append(column_safe(entry.name)).append(",");
    text.append(entry.version).append("\n");
  }
  return text;
}

asio::awaitable<void> on_get_device_list(shell::Invoke call) {
  // No udid is set on this client, unlike in `phone_client`, because the question is about the
  // helper's whole list and not about one phone.
  auto entries = co_await tethra::device_list(tethra::local_client());
  if (!entries) {
    VLOG_ERROR(kLogTarget, "获取设备列表错误, {}", entries.error().message);
    // A failed query and an empty list both reach the page as ""; the log line above is what tells
    // them apart.
    app::resolve_text(call.reply, "");
    co_return;
  }
  app::resolve_text(call.reply, device_list_text(*entries));
}

}  // namespace vantrel_iphone_lib::apple::command
