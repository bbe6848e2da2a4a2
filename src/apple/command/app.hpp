#pragma once
// The app commands of one phone. Launch, stop, install and uninstall first ask the phone's
// version class and then send the plain or the "_TUNNEL" form of their line; a version query that
// fails is logged and answered with the command's failure value, and no app line is sent.
//
//   get_apk_list  serial             → compact JSON array of the apps, "" on failure
//   get_apk_info  serial, fileName   → the icon address from the app-lookup service, "" on failure
//   launch_app    serial, package    → null
//   app_stop      serial, activity   → null
//   app_install   serial, path       → "OK", or the failure's text
//   app_uninstall serial, bundleId   → 1, or 0 on failure

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apple/tethra_protocol.hpp"
#include "shell/invoke.hpp"

namespace vantrel_iphone_lib::apple::command {

// [{"bundle_id":…,"app_name":…,"icon":…,"version":…},…] without blanks, in the given order.
std::string app_list_text(const std::vector<tethra::AppInfo>& apps);

boost::asio::awaitable<void> on_get_apk_list(shell::Invoke call);
boost::asio::awaitable<void> on_get_apk_info(shell::Invoke call);
boost::asio::awaitable<void> on_launch_app(shell::Invoke call);
boost::asio::awaitable<void> on_app_stop(shell::Invoke call);
boost::asio::awaitable<void> on_app_install(shell::Invoke call);
boost::asio::awaitable<void> on_app_uninstall(shell::Invoke call);

}  // namespace vantrel_iphone_lib::apple::command
