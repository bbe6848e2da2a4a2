#pragma once
// The device list the page's diagnosis screen shows: every phone the helper sees right now, one
// line "udid,marketing name,name,version\n" each, in the helper's order.
//
//   command::model_name("iPhone17,1")      // "iPhone 16"; "unknown" outside the table
//   command::device_list_text(entries)     // "u1,iPhone 13 Pro,Anna,17.2\n..."

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apple/tethra_protocol.hpp"
#include "shell/invoke.hpp"

namespace vantrel_iphone_lib::apple::command {

// The marketing name of a product type, compared exactly (letter case included).
std::string_view model_name(std::string_view product_type);

// The list text. A "," or a line break in a phone's name becomes a blank, so that the page's
// columns and lines stay where they belong; the other fields are written as they are.
std::string device_list_text(const std::vector<tethra::DeviceEntry>& entries);

// get_device_list: no arguments; the list text, or "" when the helper could not be asked.
boost::asio::awaitable<void> on_get_device_list(shell::Invoke call);

}  // namespace vantrel_iphone_lib::apple::command
