#pragma once
// The client of each phone's automation agent (WebDriverAgent), reached through the phone's
// forwarded local agent port. Every call builds its own request; the requests go out on
// keep-alive connections of one process-wide pool (net/http_pool.hpp), so that a phone's next
// request costs no new connection. Uploads take a connection of their own.
//
//   auto base = model::local_url(record->wda_port.load());
//   auto reply = co_await api::post_json(base + "/session/" + sid + "/actions", body);
//   co_await api::press_button(port, sid, "home");
//   auto size = co_await api::update_mjpeg_settings(record, 192, 2, 15);   // (88, 192)
//   co_await api::wda_import_photo("/tmp/a.png", port);
//
// Sending rule: at most three sends, 20 ms and then 50 ms apart, and only while no byte of the
// request has been written (the connection could not be made): a request the agent may have
// received is never sent twice. A kept connection that the agent has closed is found before the
// request is written on it and costs no send. A status outside 200-299 is an error at once. Every
// request is bounded (api::Settings); a time-out is an ordinary error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "model/link_text.hpp"
#include "apple/timing.hpp"
#include "model/send_keys.hpp"
#include "net/http_client.hpp"
#include "net/http_request.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::store {
struct DeviceRecord;
}

namespace vantrel_iphone_lib::apple::api {

inline constexpr const char* kLogTarget = "vantrel_iphone_lib::apple::api";

// Process-wide; tests shorten the limits and record the pauses.
struct Settings {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds request_timeout{30000};
  // Uploads get request_timeout plus the time the file takes at this many bytes per second.
  std::uint64_t upload_bytes_per_second = 1024 * 1024;
  std::vector<std::chrono::milliseconds> retry_pauses{std::chrono::milliseconds(20),
                                                      std::chrono::milliseconds(50)};
  Sleeper sleep = real_sleep;
  // Requests go out on kept connections; off: a new connection for every request.
  bool keep_alive = true;
};

Settings settings();
void set_settings(Settings settings);

// How long a kept connection may idle before it is closed rather than used: well below the time
// an agent lets a connection idle, so that the agent closing it just as a request goes out on it
// does not occur in practice.
inline constexpr std::chrono::milliseconds kIdleConnectionLimit{5000};

// The connection policy and time limits of every agent request: the process-wide pool of kept
// connections (none with Settings::keep_alive off), Settings' connect and request limits.
net::HttpClientOptions client_options();
// Closes the kept connections to a local agent port, whose forward is going away.
void forget_connections(std::uint16_t port);

using Json = nlohmann::ordered_json;

// The reply of POST /session; a missing `sessionId` is an error.
struct RecvSession {
  std::string sessionId;
};
Result<RecvSession> parse_recv_session(std::string_view text);

// The reply of GET /wda/locked.
struct LockedResult {
  bool value = false;
};
Result<LockedResult> parse_locked_result(std::string_view text);

// Sends the request under the sending rule and answers the whole reply body. A status outside
// 200-299 fails with "HTTP " + method + " 请求失败，状态码：" + status ("500 Internal Server Error").
boost::asio::awaitable<Result<std::string>> send_with_retry(net::HttpRequest request);

// POST with the JSON body (Content-Type application/json) → reply text.
boost::asio::awaitable<Result<std::string>> post_json(std::string url, Json body);
// The same with a body that is JSON text already, for the hot paths that write it themselves.
boost::asio::awaitable<Result<std::string>> post_json_text(std::string url, std::string body);
// The same with the text written as a JSON string: the empty text sends `""` (two characters).
boost::asio::awaitable<Result<std::string>> post_json_str(std::string url, std::string text);
// GET → reply text; "HTTP GET 请求失败，状态码：" + status for a status outside 200-299.
boost::asio::awaitable<Result<std::string>> get_text(std::string url);

// POST /session/{sid}/wda/pressButton {"name": name}.
boost::asio::awaitable<Result<void>> press_button(std::uint16_t port, std::string session_id,
                                                  std::string name);
// POST /wda/actionKeys with {"value": [text]}, e.g. {"value": ["\t"]}.
boost::asio::awaitable<Result<void>> action_keys(std::uint16_t port, std::string_view text);
// POST /wda/actionKeys with {"value": [...], "frequency": n}.
boost::asio::awaitable<Result<void>> send_keys(std::uint16_t port, model::SendKeys keys);
// POST /session/{sid}/wda/copy with the empty JSON string.
boost::asio::awaitable<Result<void>> wda_copy(std::uint16_t port, std::string session_id);
// POST /session/{sid}/wda/pressAndDragWithVelocity1 with the body.
boost::asio::awaitable<Result<void>> drag_with_velocity(std::uint16_t port, std::string session_id,
                                                        Json body);

// The stream-settings arithmetic, without the request.
struct MjpegPlan {
  float scaling = 0;  // percent of the full pixel size
  std::string body;   // {"settings":{"mjpegServerFramerate":F,"mjpegServerScreenshotQuality":Q,"mjpegScalingFactor":S.SS}}
};
MjpegPlan plan_mjpeg_settings(std::uint32_t width_pt, std::uint32_t height_pt, std::uint8_t scale,
                              std::uint32_t size, std::uint8_t framerate, std::uint8_t quality);
// The frame the agent will stream for `size` (the longer side in pixels, 0 for the full size):
// "Max size must be a multiple of 8" for other sizes.
Result<std::pair<std::uint32_t, std::uint32_t>> mjpeg_frame_size(std::uint32_t width_pt,
                                                                 std::uint32_t height_pt,
                                                                 float scaling, std::uint32_t size);

// Sets the phone's stream size, frame rate and quality; on success stores the new stream frame
// width and height in the record and answers them. A request that fails leaves the record as it
// was; a size that is not a multiple of 8 fails after the request (the frame stays as it was).
boost::asio::awaitable<Result<std::pair<std::uint32_t, std::uint32_t>>> update_mjpeg_settings(
    std::shared_ptr<store::DeviceRecord> record, std::uint32_t size, std::uint8_t framerate,
    std::uint8_t quality);

// The Content-Type of an upload, from the extension exactly as written ("MP4" is not "mp4").
std::string media_content_type(const std::filesystem::path& file);

// POSTs the file's raw bytes (streamed, never held whole) with its Content-Type; one send only.
// A status outside 200-299 is logged and fails with "上传失败: " + status + " - " + reply text.
boost::asio::awaitable<Result<void>> upload_media(std::string url, std::filesystem::path file);
boost::asio::awaitable<Result<void>> wda_import_photo(std::filesystem::path file, std::uint16_t port);
boost::asio::awaitable<Result<void>> wda_import_video(std::filesystem::path file, std::uint16_t port);

}  // namespace vantrel_iphone_lib::apple::api
