#pragma once
// The client of the device helper program: one TCP connection per line, the reply read to the
// end of the stream, the reply's tag turned into a value or an error.
//
//   auto client = tethra::local_client();
//   client.udid = serial;
//   if (auto ok = co_await tethra::app_launch(client, "com.apple.Preferences"); !ok) ...ok.error()...
//   auto udids = co_await tethra::list_udids(tethra::local_client());   // Result<vector<string>>
//   auto reply = co_await tethra::send_udid_line(client, tethra::words::file_view, {"/Documents"});
//
// Every exchange is bounded (tethra::Settings): connecting, then the whole write and read, with
// a longer limit for the lines that move files; a reply past the size cap fails. A time-out is an
// ordinary error for the caller.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apple/tethra_protocol.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::apple::tethra {

inline constexpr const char* kLogTarget = "vantrel_iphone_lib::apple::tethra";

// Where the helper listens and how long an exchange may take. Process-wide; tests point it at a
// simulator and shorten the limits.
struct Settings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 7320;
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds line_timeout{30000};            // write and read of an ordinary line
  std::chrono::milliseconds long_line_timeout{10 * 60 * 1000};  // install, file copy, image, screenshot
  std::size_t reply_limit = 64 * 1024 * 1024;                // bytes of one reply
};

Settings settings();
void set_settings(Settings settings);

// The helper endpoint. Absent host and port mean the settings' host and port.
struct TethraClient {
  std::optional<std::string> host;
  std::optional<std::string> udid;  // the phone a line is about; lines that name a phone need it
  std::optional<std::uint16_t> port;

  TethraClient clone() const { return *this; }
};

// {host and port of the settings, no udid}.
TethraClient local_client();

// Sends one line and answers the reply's text (see interpret_reply). Connection failures carry
// the system's text ("Connection refused"); "could not resolve to any address" when the host
// gives none.
boost::asio::awaitable<Result<std::string>> send_command(TethraClient client, std::string line);

// Lines about the client's phone: "tethra udid is not null" without connecting when it has no
// udid; otherwise the line `words, udid, fields...` is built (fields are checked, see
// build_line) and sent. Answers the reply's text.
boost::asio::awaitable<Result<std::string>> send_udid_line(TethraClient client, std::string_view words,
                                                           std::vector<std::string> fields = {});

// The builders: each sends `words, udid, field` and drops the reply's text.
boost::asio::awaitable<Result<void>> app_launch(TethraClient client, std::string bundle_id);
boost::asio::awaitable<Result<void>> app_launch_tunnel(TethraClient client, std::string bundle_id);
boost::asio::awaitable<Result<void>> app_stop(TethraClient client, std::string bundle_id);
boost::asio::awaitable<Result<void>> app_stop_tunnel(TethraClient client, std::string bundle_id);
boost::asio::awaitable<Result<void>> app_install(TethraClient client, std::string package_path);
boost::asio::awaitable<Result<void>> app_install_tunnel(TethraClient client, std::string package_path);
boost::asio::awaitable<Result<void>> app_uninstall(TethraClient client, std::string bundle_id);
boost::asio::awaitable<Result<void>> app_uninstall_tunnel(TethraClient client, std::string bundle_id);
boost::asio::awaitable<Result<void>> screenshot_save(TethraClient client, std::string image_path);
boost::asio::awaitable<Result<void>> screenshot_save_tunnel(TethraClient client, std::string image_path);

// "FORWARD, ADD, udid, local, device".
boost::asio::awaitable<Result<void>> forward_add(TethraClient client, std::uint16_t local_port,
                                                 std::uint16_t device_port);

// "DEVICE, INFO, udid" → the phone's entry (needs udid).
boost::asio::awaitable<Result<DeviceEntry>> device_info(TethraClient client);
// "DEVICE, LIST" → every phone's entry; the tag alone is an empty list.
boost::asio::awaitable<Result<std::vector<DeviceEntry>>> device_list(TethraClient client);
// "LIST" → the identifiers of the connected phones, lines as they are (not trimmed).
boost::asio::awaitable<Result<std::vector<std::string>>> list_udids(TethraClient client);
// "APP, LIST, udid" → the installed apps in the helper's order; lines that do not parse are
// skipped. Each line is parsed by a task of its own on the calling task's executor.
boost::asio::awaitable<Result<std::vector<AppInfo>>> app_list(TethraClient client);

// A new random (version 4) UUID, for names that must not repeat (screenshot files).
Uuid random_uuid();

// An independent deep copy of a JSON value.
nlohmann::json json_value_clone(const nlohmann::json& value);

}  // namespace vantrel_iphone_lib::apple::tethra

namespace vantrel_iphone_lib::apple::service {

// The phone's version class (0 below iOS 15, 1 for 15 and 16, 2 from 17 on), at the cost of one
// DEVICE INFO exchange. Needs the client's udid.
boost::asio::awaitable<Result<std::uint8_t>> ios_version_class(tethra::TethraClient client);

}  // namespace vantrel_iphone_lib::apple::service
