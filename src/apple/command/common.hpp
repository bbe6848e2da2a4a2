#pragma once
// What the device commands share: their log target, reading a call's arguments (a missing or
// mistyped one rejects the call), the helper client of one phone, the choice between a line and
// its tunnel form, and the agent session of a stored phone.
//
//   auto args = command::args_or_reject<std::string, std::string>(call, "serial", "path");
//   if (!args) co_return;                      // the call has been rejected
//   auto& [serial, path] = *args;
//   auto client = command::phone_client(serial);
//   auto tunnel = co_await command::uses_tunnel(serial, client);   // logged when it fails

#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "app/command_args.hpp"
#include "apple/tethra.hpp"
#include "shell/invoke.hpp"
#include "shell/services/page_paths.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::store {
struct DeviceRecord;
}

namespace vantrel_iphone_lib::apple::command {

namespace asio = boost::asio;

inline constexpr const char* kLogTarget = "vantrel_iphone_lib::apple::command";

// The arguments in order; the first that is missing or mistyped rejects the call with the
// dispatcher's argument error, and nullopt tells the handler to stop.
template <class... Ts, class... Keys>
std::optional<std::tuple<Ts...>> args_or_reject(shell::Invoke& call, Keys... keys) {
  auto args = app::read_args<Ts...>(call, keys...);
  if (!args) {
    app::reject_error(call.reply, args.error());
    return std::nullopt;
  }
  return std::move(*args);
}

// A helper client for one call about the phone: the local endpoint with the serial as its udid.
tethra::TethraClient phone_client(const std::string& serial);

// Whether the phone takes the "_TUNNEL" form of the app and screenshot lines (iOS 17 and later),
// at the cost of one DEVICE INFO exchange. A failed query is logged as the command's failure
// ("设备:" serial "运行app错误:" error) and passed on: the caller then answers its failure value.
asio::awaitable<Result<bool>> uses_tunnel(const std::string& serial, const tethra::TethraClient& client);

// The phone's agent session id, copied under the record's lock (released before any request).
asio::awaitable<std::string> session_of(store::DeviceRecord& record);

// "http://127.0.0.1:<the record's agent port>".
std::string agent_base(const store::DeviceRecord& record);

// A path on the PC that the page names (a file to push, a file to write a screenshot or a pulled
// file to), checked as the file-system service checks the page's paths: the real path to hand
// to the helper or the agent, or "forbidden path: <path>". A path to write to may not name a
// program file either: the helper, running as this program's user, would replace it.
Result<std::string> pc_path(const std::string& path, shell::services::Access access);

// A line on the process's standard output (the media upload failures go there, not to the log).
void print_line(std::string_view text);

}  // namespace vantrel_iphone_lib::apple::command
