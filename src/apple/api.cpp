/*
 * Turns calls for a phone's automation agent into HTTP requests to a local port, and the replies
 * into values or errors. The JSON calls build their body first and end in send_with_retry, which
 * holds the retry loop and the status check; uploads go past it through http_upload_file. The
 * calls share one settings cell and one connection pool. Changing the stream settings has a fixed
 * order: compute the scaling, send it, derive the frame size from that same scaling, then write
 * the frame to the device record.
 */
#include "apple/api.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "apple/settings_cell.hpp"
#include "model/json_read.hpp"
#include "net/http_client.hpp"
#include "net/http_pool.hpp"
#include "net/http_upload.hpp"
#include "platform/process.hpp"
#include "store/device_record.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace vantrel_iphone_lib::apple::api {

namespace asio = boost::asio;

namespace {

// The pool's sockets live on the program's runtime. Like the settings, the pool is never
// destroyed: a request that starts while the process exits still finds it.
const std::shared_ptr<net::HttpPool>& pool() {
  // C++ initializes a function-local static once even when threads race to it, so concurrent first
  // requests get the same pool.
  static const auto* const made = [] {
    net::HttpPoolOptions o;
    o.idle_limit = kIdleConnectionLimit;
    return new std::shared_ptr<net::HttpPool>(std::make_shared<net::HttpPool>(runtime::program().executor(), o));
  }();
  return *made;
}

net::HttpClientOptions options_of(const Settings& s) {
  net::HttpClientOptions o;
  o.connect_timeout = s.connect_timeout;
  o.total_timeout = s.request_timeout;
  if (s.keep_alive) o.pool = pool();
  return o;
}

// A failure in the prepare stage is final although nothing was sent; after that stage
// request_unsent decides. This keeps an action such as a button press from being carried out
// twice.
bool may_send_again(const net::HttpError& e) {
  return e.stage != net::HttpStage::prepare && e.request_unsent();
}

// The library's dump throws when a string in the document is not valid UTF-8; caught here, that
// becomes an ordinary error for the callers.
Result<std::string> dump(const Json& body) {
  try {
    return body.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

net::HttpRequest json_post(std::string url, std::string body) {
  net::HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.header("Content-Type", "application/json");
  return r;
}

// A request's error as an awaitable, for the plain functions below that hand their request's
// own coroutine straight to the caller: each coroutine less in the chain of an agent request is a
// frame less to allocate and resume for every key event of a wall of phones.
asio::awaitable<Result<std::string>> failed(Error error) { co_return std::unexpected(std::move(error)); }

// Takes the body as a Result so that callers can pass dump's outcome straight in: a failed one
// ends here, before any request. The arguments are values because the callers are plain functions
// that have returned by the time this coroutine runs, and references to their locals would dangle.
asio::awaitable<Result<void>> post_dropping_reply(std::string url, Result<std::string> body) {
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto reply = co_await send_with_retry(json_post(std::move(url), std::move(*body)));
  if (!reply) co_return std::unexpected(reply.error());
  co_return Result<void>{};
}

// Rounds down to a multiple of 8. Callers add 4 first, which rounds to the nearest multiple
// instead: 88 + 4 = 92 gives 88, 93 + 4 = 97 gives 96.
std::uint32_t clear_low_bits(std::uint64_t v) { return static_cast<std::uint32_t>(v) & ~std::uint32_t{7}; }

}  // namespace

Settings settings() { return settings_cell_of<Settings>().get(); }
void set_settings(Settings s) { settings_cell_of<Settings>().set(std::move(s)); }

net::HttpClientOptions client_options() { return options_of(*settings_cell_of<Settings>().share()); }

void forget_connections(std::uint16_t port) { pool()->forget("127.0.0.1", port); }

// Parsing runs with exceptions off, so bad text comes back as a discarded value. The checks go
// from the outside in (text, object, field, type), so that the error names the outermost thing
// that is wrong. Other fields are ignored.
Result<RecvSession> parse_recv_session(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("expected value: the session reply is not JSON");
  if (!j.is_object()) return std::unexpected(model::json_read::invalid_type(j, "struct RecvSession"));
  auto it = j.find("sessionId");
  if (it == j.end()) return std::unexpected(model::json_read::missing_field("sessionId"));
  auto sid = model::json_read::read_string(*it);
  if (!sid) return std::unexpected(sid.error());
  return RecvSession{std::move(*sid)};
}

Result<LockedResult> parse_locked_result(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("expected value: the locked reply is not JSON");
  if (!j.is_object()) return std::unexpected(model::json_read::invalid_type(j, "struct LockedResult"));
  auto it = j.find("value");
  if (it == j.end()) return std::unexpected(model::json_read::missing_field("value"));
  auto value = model::json_read::read_bool(*it);
  if (!value) return std::unexpected(value.error());
  return LockedResult{*value};
}

// Keeps the request in its own frame for the whole loop: http_send_ref gets it by reference, so
// one object serves every send.
asio::awaitable<Result<std::string>> send_with_retry(net::HttpRequest request) {
  auto s = settings_cell_of<Settings>().share();
  auto options = options_of(*s);
  // `sent` includes the send being made. With pauses of 20 and 50 ms the first failure waits
  // retry_pauses[0], the second retry_pauses[1], and the third finds 3 <= 2 false and returns the
  // error. An empty list means a single send.
  for (std::size_t sent = 1;; ++sent) {
    auto res = co_await net::http_send_ref(request, options);
    if (!res) {
      // Only a request of which nothing left this process is sent again.
      if (may_send_again(res.error()) && sent <= s->retry_pauses.size()) {
        co_await s->sleep(s->retry_pauses[sent - 1]);
        continue;
      }
      co_return fail(res.error().message);
    }
    // A reply ends the loop whatever its status: the agent has had the request, so even a 503 is
    // not retried.
    if (!res->ok())
      co_return failf("HTTP {} 请求失败，状态码：{}", request.method, net::status_text(res->status));
    co_return std::move(res->body);
  }
}

// Not a coroutine: the body is serialized during the call, while the request starts only when the
// returned awaitable is awaited. A serialization error goes through failed() so that the caller
// meets it at the same co_await.
asio::awaitable<Result<std::string>> post_json(std::string url, Json body) {
  auto text = dump(body);
  if (!text) return failed(std::move(text.error()));
  return send_with_retry(json_post(std::move(url), std::move(*text)));
}

asio::awaitable<Result<std::string>> post_json_text(std::string url, std::string body) {
  return send_with_retry(json_post(std::move(url), std::move(body)));
}

asio::awaitable<Result<std::string>> post_json_str(std::string url, std::string text) {
  auto body = dump(Json(std::move(text)));
  if (!body) return failed(std::move(body.error()));
  return send_with_retry(json_post(std::move(url), std::move(*body)));
}

asio::awaitable<Result<std::string>> get_text(std::string url) {
  net::HttpRequest r;
  r.method = "GET";
  r.url = std::move(url);
  co_return co_await send_with_retry(std::move(r));
}

asio::awaitable<Result<void>> press_button(std::uint16_t port, std::string session_id, std::string name) {
  Json body;
  body["name"] = std::move(name);
  return post_dropping_reply(model::local_url(port) + "/session/" + session_id + "/wda/pressButton", dump(body));
}

// The view is read while the body is built, before this plain function returns, so the caller's
// text need not outlive the call. Made a coroutine, it would have to.
asio::awaitable<Result<void>> action_keys(std::uint16_t port, std::string_view text) {
  return post_dropping_reply(model::local_url(port) + "/wda/actionKeys", model::action_keys_body(text));
}

asio::awaitable<Result<void>> send_keys(std::uint16_t port, model::SendKeys keys) {
  net::HttpRequest r;
  r.method = "POST";
  r.url = model::local_url(port) + "/wda/actionKeys";
  r = model::send_keys_json_body(std::move(r), keys);
  auto reply = co_await send_with_retry(std::move(r));
  if (!reply) co_return std::unexpected(reply.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> wda_copy(std::uint16_t port, std::string session_id) {
  auto reply = co_await post_json_str(model::local_url(port) + "/session/" + session_id + "/wda/copy", "");
  if (!reply) co_return std::unexpected(reply.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> drag_with_velocity(std::uint16_t port, std::string session_id, Json body) {
  return post_dropping_reply(model::local_url(port) + "/session/" + session_id + "/wda/pressAndDragWithVelocity1",
                             dump(body));
}

// The scaling is the percentage that brings height_pt * scale pixels to `size`; the width plays no
// part. A screen 844 points high at scale 3 has 2532 pixels, so size 192 gives 19200 / 2532 =
// 7.58.
MjpegPlan plan_mjpeg_settings(std::uint32_t width_pt, std::uint32_t height_pt, std::uint8_t scale,
                              std::uint32_t size, std::uint8_t framerate, std::uint8_t quality) {
  (void)width_pt;
  MjpegPlan plan;
  plan.scaling = static_cast<float>(std::uint64_t{size} * 100) /
                 static_cast<float>(std::uint64_t{height_pt} * scale);
  // A scaling that is not finite writes "inf" or "nan", which is not JSON: the caller's parse
  // then fails and nothing is sent.
  plan.body = fmt::format(
      R"({{"settings":{{"mjpegServerFramerate":{},"mjpegServerScreenshotQuality":{},"mjpegScalingFactor":{:.2f}}}}})",
      framerate, quality, plan.scaling);
  return plan;
}

// Example with 390 x 844 points, scaling 7.58 and size 192: m is 7, the products 2730 and 5908
// drop to 2728 and 5904, the height becomes 192, and the width is 2728 * 192 / 5904 + 4 = 92, cut
// to 88.
Result<std::pair<std::uint32_t, std::uint32_t>> mjpeg_frame_size(std::uint32_t width_pt,
                                                                 std::uint32_t height_pt, float scaling,
                                                                 std::uint32_t size) {
  // The integer part, saturated like a float-to-integer cast.
  std::uint32_t m = 0;
  // As a float the 32-bit maximum becomes 2^32, so this catches the values too large for the cast
  // below, which would be undefined for them. NaN fails both comparisons and leaves m at 0.
  if (scaling >= static_cast<float>(std::numeric_limits<std::uint32_t>::max()))
    m = std::numeric_limits<std::uint32_t>::max();
  else if (scaling > 0)
    m = static_cast<std::uint32_t>(scaling);
  // 32-bit products, as the agent computes them; the later ones in 64 bits so they cannot wrap.
  std::uint32_t w0 = (width_pt * m) & ~std::uint32_t{7};
  std::uint32_t h0 = (height_pt * m) & ~std::uint32_t{7};
  if (size == 0) return std::pair{w0, h0};
  if (size % 8 != 0) return fail("Max size must be a multiple of 8");
  // The longer side becomes `size` and the other follows in proportion; a frame that already fits
  // is not enlarged. Both divisors are larger than a non-zero `size`, so neither can be 0.
  if (h0 > w0) {
    if (h0 > size) return std::pair{clear_low_bits(std::uint64_t{w0} * size / h0 + 4), size};
    return std::pair{w0, h0};
  }
  if (w0 > size) return std::pair{size, clear_low_bits(std::uint64_t{h0} * size / w0 + 4)};
  return std::pair{w0, h0};
}

asio::awaitable<Result<std::pair<std::uint32_t, std::uint32_t>>> update_mjpeg_settings(
    std::shared_ptr<store::DeviceRecord> record, std::uint32_t size, std::uint8_t framerate,
    std::uint8_t quality) {
  std::string sid;
  {
    // The id is copied and the guard released at the end of this block, so that the lock is not
    // held during the network wait.
    auto guard = co_await record->session_id.lock();
    sid = *guard;
  }
  auto url = model::local_url(record->wda_port.load(std::memory_order_relaxed)) + "/session/" + sid +
             "/appium/settings";
  // Read once, so that the request and the frame size computed after it rest on the same screen
  // even if the record changes meanwhile.
  auto width = record->width.load(std::memory_order_relaxed);
  auto height = record->height.load(std::memory_order_relaxed);
  auto plan = plan_mjpeg_settings(width, height, record->scale.load(std::memory_order_relaxed), size,
                                  framerate, quality);
  Json body;
  try {
    body = Json::parse(plan.body);
  } catch (const nlohmann::json::exception& e) {
    co_return fail(e.what());
  }
  auto sent = co_await post_json(std::move(url), std::move(body));
  if (!sent) co_return std::unexpected(sent.error());
  auto frame = mjpeg_frame_size(width, height, plan.scaling, size);
  if (!frame) co_return std::unexpected(frame.error());
  record->frame_width.store(frame->first, std::memory_order_relaxed);
  record->frame_height.store(frame->second, std::memory_order_relaxed);
  co_return *frame;
}

std::string media_content_type(const std::filesystem::path& file) {
  auto ext = file.extension().string();
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".mp4") return "video/mp4";
  return "application/octet-stream";
}

asio::awaitable<Result<void>> upload_media(std::string url, std::filesystem::path file) {
  // Opened only to be closed again: a file that cannot be read fails here with the system's own
  // text, before any connection is made.
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) co_return fail(platform::os_error_text(errno));
  std::fclose(f);
  std::error_code size_ec;
  auto size = std::filesystem::file_size(file, size_ec);
  // An unknown size does not stop the upload; it just earns no extra time below.
  if (size_ec) size = 0;

  auto s = settings();
  auto options = options_of(s);
  options.pool = nullptr;  // an upload takes a connection of its own
  // At the default rate a 10 MiB file adds 10485760 * 1000 / 1048576 = 10000 ms to the limit. A
  // rate of 0 turns the allowance off and keeps the division from failing.
  if (s.upload_bytes_per_second > 0)
    options.total_timeout += std::chrono::milliseconds(size * 1000 / s.upload_bytes_per_second);

  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.header("Content-Type", media_content_type(file));
  auto answer = co_await net::http_upload_file(std::move(request), file, options);
  if (!answer) co_return fail(answer.error().message);
  if (answer->ok()) co_return Result<void>{};
  std::string text = answer->body.value_or("无法读取错误信息");
  auto status = net::status_text(answer->status);
  VLOG_ERROR(kLogTarget, "上传出错，状态码:{}，信息:{}", status, text);
  co_return failf("上传失败: {} - {}", status, text);
}

asio::awaitable<Result<void>> wda_import_photo(std::filesystem::path file, std::uint16_t port) {
  auto url = model::local_url(port) + "/wda/importPhoto";
  VLOG_DEBUG(kLogTarget, "========================================wda_import_photo 当前的url: {}, file_path: {}",
             url, file.string());
  co_return co_await upload_media(std::move(url), std::move(file));
}

asio::awaitable<Result<void>> wda_import_video(std::filesystem::path file, std::uint16_t port) {
  auto url = model::local_url(port) + "/wda/importVideo";
  VLOG_DEBUG(kLogTarget, "========================================wda_import_video 当前的url: {}", url);
  co_return co_await upload_media(std::move(url), std::move(file));
}

}  // namespace vantrel_iphone_lib::apple::api
