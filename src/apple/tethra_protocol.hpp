#pragma once
// The device helper's line protocol without the connection: building a line, reading a reply's
// tag, and the parsers of the replies that carry data. Pure functions, no I/O, so that they can
// be tested and fuzzed on their own (src/apple/tethra.hpp sends the lines).
//
//   auto line = tethra::build_line(tethra::words::app_launch, {udid, "com.x"});  // "APP, LAUNCH, u, com.x\n"
//   auto text = tethra::interpret_reply(bytes);        // "OKAYabc" → "abc"; "FAILno" → error "no"
//   auto phones = tethra::parse_device_list(*text);
//   std::uint8_t cls = *tethra::version_class_of("16.7.10");   // 1

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::apple::tethra {

// One phone as the helper reports it, in the helper's field order.
struct DeviceEntry {
  std::string udid;          // the phone's serial everywhere else in the program
  std::string name;          // shown by the page as the phone's name
  std::string detail;        // carried, never used
  std::string version;       // iOS version, one to three dot-separated numbers
  std::string product_type;  // e.g. "iPhone14,2"

  bool operator==(const DeviceEntry&) const = default;
};

// One installed app. Made from an app-list line, `icon` is always empty.
struct AppInfo {
  std::string bundle_id;
  std::string app_name;
  std::string icon;
  std::string version;

  bool operator==(const AppInfo&) const = default;
};

// {"bundle_id":…,"app_name":…,"icon":…,"version":…}, members in this order.
nlohmann::ordered_json to_json(const AppInfo& app);
nlohmann::ordered_json to_json(const DeviceEntry& entry);

// The command words of every line the program sends.
namespace words {
inline constexpr std::string_view device_list = "DEVICE, LIST";
inline constexpr std::string_view device_info = "DEVICE, INFO";
inline constexpr std::string_view device_reboot = "DEVICE, REBOOT";
inline constexpr std::string_view list = "LIST";
inline constexpr std::string_view stat = "STAT";
inline constexpr std::string_view tunnel_start = "TUNNEL, START";
inline constexpr std::string_view forward_add = "FORWARD, ADD";
inline constexpr std::string_view forward_delete_udid = "FORWARD, DELETE_UDID";
inline constexpr std::string_view image_import_exist = "IMAGE, IMPORT_EXIST";
inline constexpr std::string_view wda_launch = "WDA, LAUNCH";
inline constexpr std::string_view app_launch_exist = "APP, LAUNCH_EXIST";
inline constexpr std::string_view app_launch_exist_tunnel = "APP, LAUNCH_EXIST_TUNNEL";
inline constexpr std::string_view app_list = "APP, LIST";
inline constexpr std::string_view app_launch = "APP, LAUNCH";
inline constexpr std::string_view app_launch_tunnel = "APP, LAUNCH_TUNNEL";
inline constexpr std::string_view app_stop = "APP, STOP";
inline constexpr std::string_view app_stop_tunnel = "APP, STOP_TUNNEL";
inline constexpr std::string_view app_install = "APP, INSTALL";
inline constexpr std::string_view app_install_tunnel = "APP, INSTALL_TUNNEL";
inline constexpr std::string_view app_uninstall = "APP, UNINSTALL";
inline constexpr std::string_view app_uninstall_tunnel = "APP, UNINSTALL_TUNNEL";
inline constexpr std::string_view screenshot_save = "SCREENSHOT, SAVE";
inline constexpr std::string_view screenshot_save_tunnel = "SCREENSHOT, SAVE_TUNNEL";
inline constexpr std::string_view file_view = "FILE, VIEW";
inline constexpr std::string_view file_remove = "FILE, REMOVE";
inline constexpr std::string_view file_mkdir = "FILE, MKDIR";
inline constexpr std::string_view file_pull = "FILE, PULL";
inline constexpr std::string_view file_push = "FILE, PUSH";
}  // namespace words

// The bundle identifier of the agent's test runner, launched by the phone start.
inline constexpr std::string_view kAgentRunner = "com.facebook.WebDriverAgentRunner.xctrunner";

// Whether a line moves files or mounts an image, and so may take minutes (install, file pull and
// push, developer image, screenshot save).
bool is_long_line(std::string_view line);

// The words, then each field, joined by ", ", ended by "\n". Fields go in as they are, but a
// field holding CR, LF or NUL is refused (it would end or corrupt the line), and so is a field
// holding ", " unless it is the last one (the helper could not tell where it ends).
Result<std::string> build_line(std::string_view words,
                               std::initializer_list<std::string_view> fields = {});
Result<std::string> build_line(std::string_view words, const std::vector<std::string>& fields);

// A whole reply read to the end of the stream. "FAIL" + text fails with the text; "OKAY",
// "STAT", "DATA" or "LIST" + text answers the text untrimmed; anything else (a short reply, an
// unknown or lower-case tag) answers the empty text. A text behind a known tag that is not UTF-8
// fails with the decoder's error.
Result<std::string> interpret_reply(std::string_view reply);

// Cuts a reply text into lines at "\n" ("\r\n" counts as one line end). A last line without an
// end counts; a final line end adds no empty line; empty lines in the middle are kept.
std::vector<std::string> split_lines(std::string_view text);

// One "udid;name;detail;version;product_type" text: trimmed, split at the first four ";" (the
// fifth field keeps any further ";"), each field trimmed. "device list is empty" for an empty
// text, "device list is wrong format" for fewer than five fields.
Result<DeviceEntry> parse_device_entry(std::string_view text);
// One entry per line, in order; the first bad line fails the whole list.
Result<std::vector<DeviceEntry>> parse_device_list(std::string_view text);

// "bundle_id,app_name,version", trimmed, split at the first two "," (the version keeps any
// further ","); none for an empty line or fewer than three fields.
std::optional<AppInfo> parse_app_line(std::string_view line);

// The phone's version class: 0 below iOS 15, 1 for 15 and 16, 2 for 17 and later. The version is
// padded to three numbers ("14" → "14.0.0", "14.8" → "14.8.0") and read as a semantic version;
// one that does not read fails with the reason.
Result<std::uint8_t> version_class_of(std::string_view version);

// The 36-character text of a UUID: lower-case hexadecimal in groups of 8, 4, 4, 4 and 12.
using Uuid = std::array<std::uint8_t, 16>;
std::string uuid_to_string(const Uuid& uuid);

// Trims ASCII white space at both ends.
std::string_view trim(std::string_view text);

}  // namespace vantrel_iphone_lib::apple::tethra
