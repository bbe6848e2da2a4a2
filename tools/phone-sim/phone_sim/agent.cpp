// Behind a phone's forwarded ports: the automation agent's HTTP API (device port 8100) and the
// MJPEG screen stream (device port 9100), with the ticker that encodes each frame once.
#include <cmath>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "phone_sim/core.hpp"
#include "utils/log.hpp"

namespace phone_sim {

namespace net = vantrel_iphone_lib::net;
using json = nlohmann::json;
using vantrel_iphone_lib::Result;

namespace {

// Completes with the error code as the first element of a tuple instead of throwing, so a
// cancelled timer or a closed channel comes back as a value the caller can test.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The result of the wait is dropped, so a cancelled pause returns early and looks to the caller
// like one that ran out.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_tuple);
}

// Spreads two 64-bit draws over groups of 8-4-4-4-12 hex digits, each bit used once. The generator
// is per thread, so concurrent callers share no state and need no lock.
std::string new_session_id() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  auto a = rng(), b = rng();
  return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFFF, b >> 48,
                     b & 0xFFFFFFFFFFFFull);
}

// "/session/ABC/wda/copy" → "/session/{sid}/wda/copy"; the session id itself is returned too.
std::string route_of(std::string_view path, std::string* sid) {
  constexpr std::string_view prefix = "/session/";
  if (!path.starts_with(prefix)) return std::string(path);
  auto rest = path.substr(prefix.size());
  auto slash = rest.find('/');
  // A path that ends at the id, such as "/session/ABC", is returned as it stands and leaves `sid`
  // untouched; handle() then finds no command for it.
  if (slash == std::string_view::npos) return std::string(path);
  if (sid) *sid = std::string(rest.substr(0, slash));
  return "/session/{sid}" + std::string(rest.substr(slash));
}

// `body` is the whole reply envelope, with "value" and "sessionId" at the top, not just the value.
struct Answer {
  unsigned status = 200;
  json body;
};

// An empty id is reported as JSON null rather than as an empty text.
json session_value(const std::string& sid) { return sid.empty() ? json(nullptr) : json(sid); }

Answer ok_value(json value, const std::string& sid) {
  return {200, json{{"value", std::move(value)}, {"sessionId", session_value(sid)}}};
}

// Keeps the same envelope as ok_value(), with the error object in the place of the value.
Answer error_answer(unsigned status, std::string error, std::string message, const std::string& sid) {
  return {status, json{{"value", {{"error", std::move(error)}, {"message", std::move(message)}, {"traceback", ""}}},
                       {"sessionId", session_value(sid)}}};
}

Answer invalid(std::string message, const std::string& sid) {
  return error_answer(400, "invalid argument", std::move(message), sid);
}

// The order of the tests matters: operator[] on a const json needs an object that has the key, so
// both are established before the value is read.
bool is_number(const json& j, const char* key) { return j.is_object() && j.contains(key) && j[key].is_number(); }

// Checks a W3C actions object of one touch pointer and resolves its path in absolute points.
Result<Gesture> resolve_actions(const json& body) {
  using vantrel_iphone_lib::fail;
  if (!body.is_object() || !body.contains("actions") || !body["actions"].is_array() || body["actions"].empty())
    return fail("'actions' must be a non-empty array");
  // One gesture collects the points and durations of all input sources, in the order they are
  // listed.
  Gesture g;
  g.kind = "swipe";
  for (const auto& source : body["actions"]) {
    if (!source.is_object() || source.value("type", "") != "pointer") return fail("only pointer input sources are supported");
    if (!source.contains("id") || !source["id"].is_string()) return fail("an input source needs a text 'id'");
    if (source.contains("parameters") && source["parameters"].value("pointerType", "touch") != "touch")
      return fail("only touch pointers are supported");
    if (!source.contains("actions") || !source["actions"].is_array()) return fail("a pointer needs an 'actions' array");
    // Position and pressed state start afresh for each source, so a source must place its own
    // pointer before it can press or move relatively.
    std::optional<std::pair<double, double>> at;
    bool down = false;
    for (const auto& a : source["actions"]) {
      if (!a.is_object() || !a.contains("type") || !a["type"].is_string()) return fail("an action needs a 'type'");
      auto type = a["type"].get<std::string>();
      // Checked for every action type, though only moves and pauses add their duration to the
      // gesture.
      if (a.contains("duration") && (!a["duration"].is_number() || a["duration"].get<double>() < 0))
        return fail("'duration' must be a number of 0 or more");
      double duration = a.contains("duration") ? a["duration"].get<double>() : 0;
      if (type == "pointerMove") {
        if (!is_number(a, "x") || !is_number(a, "y")) return fail("pointerMove needs numbers 'x' and 'y'");
        auto origin = a.value("origin", "viewport");
        double x = a["x"].get<double>(), y = a["y"].get<double>();
        // `at` always holds absolute points, so relative moves add up: from (100, 200), a move of
        // (0, -50) gives (100, 150).
        if (origin == "pointer") {
          if (!at) return fail("a move relative to the pointer needs a position first");
          x += at->first;
          y += at->second;
        } else if (origin != "viewport") {
          return fail("unsupported origin: " + origin);
        }
        at = std::pair{x, y};
        // While the pointer is up, a move is stored only if it is the first point; later ones just
        // change `at`. Move to (50, 400), press, move to (50, 100), lift gives the two points (50,
        // 400) and (50, 100).
        if (down || g.points.empty()) g.points.push_back(*at);
        g.duration_ms += duration;
      } else if (type == "pointerDown") {
        if (!at) return fail("pointerDown needs a position first");
        if (down) return fail("pointerDown while the pointer is down");
        down = true;
        // The press point is added only when it differs from the last stored one, so a move
        // followed by a press does not store the same point twice.
        if (g.points.empty() || g.points.back() != *at) g.points.push_back(*at);
      } else if (type == "pointerUp") {
        if (!down) return fail("pointerUp without pointerDown");
        down = false;
      } else if (type == "pause") {
        g.duration_ms += duration;
      } else {
        return fail("unsupported action type: " + type);
      }
    }
    // The check runs at the end of each source, so a press cannot carry over into the next one.
    if (down) return fail("the pointer is never lifted");
  }
  return g;
}

std::optional<json> parse_body(std::string_view body) {
  // No body is valid and becomes JSON null, which lets commands without arguments, such as lock or
  // copy, be posted empty. Commands that need fields refuse it through their is_object() tests.
  if (body.empty()) return json();
  // The false argument turns parse exceptions off; malformed text comes back as a discarded value,
  // reported here as nullopt.
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Keeps the history bounded by dropping the oldest in blocks: the 1001st gesture removes 500 and
// leaves 501, so the erase cost is not paid on every call. The caller holds the phone's mutex.
void remember(Phone& phone, Gesture g) {
  auto& list = phone.state.gestures;
  list.push_back(std::move(g));
  if (list.size() > 1000) list.erase(list.begin(), list.begin() + 500);
}

// Runs one agent request against the phone's state (mutex held). `sid` is the session id the
// path names, if any.
Answer handle(Phone& phone, const std::string& method, const std::string& route, const std::string& path_sid,
              const json& body) {
  auto& st = phone.state;
  // A reference, not a copy: once POST /session stores a new id, `sid` reads as that new id.
  const std::string& sid = st.session_id;
  // Only routes below a session are tied to the current id. "/wda/lock" and the other plain routes
  // work whatever session the client has.
  bool scoped = route.starts_with("/session/{sid}/");
  if (scoped && path_sid != sid) return error_answer(404, "invalid session id", "Session does not exist", sid);

  if (method == "POST" && route == "/session") {
    if (!body.is_object() || !(body.contains("capabilities") || body.contains("desiredCapabilities")))
      return invalid("'capabilities' is required", sid);
    // A phone has one session at a time. The new id replaces the old one, so requests still naming
    // the old id get 404 from the check above, while typed text, pasteboard and settings carry
    // over.
    st.session_id = new_session_id();
    json caps = {{"device", "iphone"}, {"sdkVersion", st.spec.version}, {"CFBundleIdentifier", "com.apple.springboard"}};
    return ok_value(json{{"sessionId", st.session_id}, {"capabilities", caps}}, st.session_id);
  }
  if (method == "POST" && route == "/session/{sid}/appium/settings") {
    if (!body.is_object() || !body.contains("settings") || !body["settings"].is_object())
      return invalid("'settings' must be an object", sid);
    // Settings are checked and stored one by one, and names not listed here are ignored. If a
    // later one is refused, those before it stay in force.
    const auto& s = body["settings"];
    if (s.contains("mjpegServerFramerate")) {
      if (!s["mjpegServerFramerate"].is_number()) return invalid("mjpegServerFramerate must be a number", sid);
      // Out-of-range values are clamped, not refused: 120 becomes 60 and 0 becomes 1. A running
      // ticker copies the settings for each frame, so a change shows from the next one it starts.
      st.stream.fps = static_cast<unsigned>(std::clamp(s["mjpegServerFramerate"].get<double>(), 1.0, 60.0));
    }
    if (s.contains("mjpegServerScreenshotQuality")) {
      if (!s["mjpegServerScreenshotQuality"].is_number()) return invalid("mjpegServerScreenshotQuality must be a number", sid);
      st.stream.quality = static_cast<unsigned>(std::clamp(s["mjpegServerScreenshotQuality"].get<double>(), 1.0, 100.0));
    }
    if (s.contains("mjpegScalingFactor")) {
      if (!s["mjpegScalingFactor"].is_number()) return invalid("mjpegScalingFactor must be a number", sid);
      st.stream.scaling = std::clamp(s["mjpegScalingFactor"].get<double>(), 1.0, 100.0);
    }
    // Answers with the values in force after clamping, including those the request did not
    // mention.
    return ok_value(json{{"mjpegServerFramerate", st.stream.fps},
                         {"mjpegServerScreenshotQuality", st.stream.quality},
                         {"mjpegScalingFactor", st.stream.scaling}},
                    sid);
  }
  if (method == "POST" && route == "/session/{sid}/wda/pressButton") {
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) return invalid("'name' is required", sid);
    auto name = body["name"].get<std::string>();
    if (name != "home" && name != "volumeUp" && name != "volumeDown") return invalid("unsupported button: " + name, sid);
    st.buttons.push_back(name);
    return ok_value(nullptr, sid);
  }
  if (method == "POST" && route == "/wda/actionKeys") {
    if (!body.is_object() || !body.contains("value") || !body["value"].is_array())
      return invalid("'value' must be an array of texts", sid);
    if (body.contains("frequency") && !body["frequency"].is_number_integer()) return invalid("'frequency' must be an integer", sid);
    // The pieces are joined in a local first, so a bad element refuses the whole request and
    // leaves the typed text unchanged.
    std::string text;
    for (const auto& v : body["value"]) {
      if (!v.is_string()) return invalid("'value' must be an array of texts", sid);
      text += v.get<std::string>();
    }
    st.typed += text;
    // Ends the selection, so a later copy leaves the pasteboard alone until selectAll is called
    // again.
    phone.selected = false;
    return ok_value(nullptr, sid);
  }
  if (method == "POST" && route == "/session/{sid}/wda/selectAll") {
    phone.selected = true;
    return ok_value(nullptr, sid);
  }
  if (method == "POST" && route == "/session/{sid}/wda/copy") {
    // Without a selection the copy still succeeds but keeps the previous pasteboard.
    if (phone.selected) st.pasteboard = st.typed;
    return ok_value(nullptr, sid);
  }
  if (method == "POST" && route == "/session/{sid}/wda/paste") {
    st.typed += st.pasteboard;
    phone.selected = false;
    return ok_value(nullptr, sid);
  }
  if (method == "POST" && route == "/session/{sid}/wda/pushPasteboard") {
    if (!body.is_object() || !body.contains("value") || !body["value"].is_string()) return invalid("'value' must be a text", sid);
    st.pasteboard = body["value"].get<std::string>();
    return ok_value(nullptr, sid);
  }
  if (method == "POST" && route == "/session/{sid}/wda/pullPasteboard") return ok_value(st.pasteboard, sid);
  if (method == "POST" && route == "/wda/lock") {
    st.locked = true;
    return ok_value(nullptr, sid);
  }
  if (method == "POST" && route == "/wda/unlock") {
    st.locked = false;
    return ok_value(nullptr, sid);
  }
  if (method == "GET" && route == "/wda/locked") return ok_value(st.locked, sid);
  if (method == "POST" && route == "/session/{sid}/actions") {
    auto g = resolve_actions(body);
    if (!g) return invalid(g.error().message, sid);
    remember(phone, std::move(*g));
    return ok_value(nullptr, sid);
  }
  if (method == "POST" && (route == "/wda/touchAndHold" || route == "/session/{sid}/wda/touchAndHold1")) {
    if (!is_number(body, "x") || !is_number(body, "y")) return invalid("'x' and 'y' must be numbers", sid);
    // The duration is in seconds, given as a number or as text, and is 0 when absent; the gesture
    // stores milliseconds, so "0.5" becomes 500.
    double seconds = 0;
    if (body.contains("duration")) {
      const auto& d = body["duration"];
      if (d.is_number()) {
        seconds = d.get<double>();
      } else if (d.is_string()) {
        char* end = nullptr;
        auto text = d.get<std::string>();
        seconds = std::strtod(text.c_str(), &end);
        // The whole text must be a number: an empty text leaves `end` at the start, and "0.5s"
        // leaves it at the "s", so both are refused.
        if (end == text.c_str() || *end != '\0') return invalid("'duration' is not a number", sid);
      } else {
        return invalid("'duration' is not a number", sid);
      }
    }
    // Both routes share the parsing; the route only picks the gesture's kind, and the coordinates
    // are stored as received.
    remember(phone, Gesture{route == "/wda/touchAndHold" ? "tap" : "tap_landscape",
                            {{body["x"].get<double>(), body["y"].get<double>()}}, seconds * 1000});
    return ok_value(nullptr, sid);
  }
  if (method == "POST" && route == "/session/{sid}/wda/pressAndDragWithVelocity1") {
    for (const char* key : {"fromX", "fromY", "toX", "toY", "pressDuration", "velocity", "holdDuration"})
      if (!is_number(body, key)) return invalid(std::string("'") + key + "' must be a number", sid);
    // The duration comes from the straight-line distance: (100, 100) to (400, 500) is 500 points,
    // which at velocity 1000 takes 500 ms. The press and hold times must be present but are not
    // added.
    double distance = std::hypot(body["toX"].get<double>() - body["fromX"].get<double>(),
                                 body["toY"].get<double>() - body["fromY"].get<double>());
    // The floor of 1 keeps the division below from meeting zero or a negative velocity.
    double velocity = std::max(1.0, body["velocity"].get<double>());
    remember(phone, Gesture{"drag",
                            {{body["fromX"].get<double>(), body["fromY"].get<double>()},
                             {body["toX"].get<double>(), body["toY"].get<double>()}},
                            distance / velocity * 1000});
    return ok_value(nullptr, sid);
  }
  // A known route called with the wrong method ends here too, as 404.
  return error_answer(404, "unknown command", "Unhandled endpoint: " + method + " " + route, sid);
}

// Compares the whole header value, so a type followed by parameters does not fit.
bool content_type_fits(bool video, const std::string& type) {
  if (video) return type == "video/mp4" || type == "application/octet-stream";
  return type == "image/jpeg" || type == "image/png" || type == "image/gif" || type == "application/octet-stream";
}

// The simulator is looked up only around each use and never held while the task waits: it owns
// the threads the task runs on.
void record_to(const std::weak_ptr<Core>& weak_core, AgentRecord record) {
  // If the simulator is already gone the record is simply lost; the request itself carries on.
  if (auto core = weak_core.lock()) core->record_request(std::move(record));
}

// Reads the body, waits out a stall, lets an injected fault take over, and only then runs the
// command and answers. The phone's mutex is taken in short blocks and never held across a
// co_await: the task may resume on another thread, where unlocking a std::mutex is undefined.
asio::awaitable<void> serve_agent(std::weak_ptr<Core> weak_core, std::weak_ptr<Phone> weak_phone, net::HttpExchange& ex) {
  auto phone = weak_phone.lock();
  bool strict = false;
  // Copied now so that the later content type check needs no hold on the simulator.
  if (auto core = weak_core.lock()) strict = core->options.strict;
  if (!phone) {
    ex.drop();
    co_return;
  }
  const auto& req = ex.request();
  std::string path_sid;
  AgentRecord record;
  record.time = SystemClock::now();
  record.device_port = 8100;
  record.method = req.method;
  record.target = req.target;
  // The route replaces the session id with a placeholder, so faults and counters match across
  // sessions; `target` keeps what the client sent.
  record.route = route_of(req.path(), &path_sid);
  record.headers = req.headers;
  {
    std::lock_guard lock(phone->mutex);
    record.udid = phone->state.spec.udid;
  }
  bool media = req.method == "POST" && (record.route == "/wda/importPhoto" || record.route == "/wda/importVideo");
  std::uint32_t crc = 0;
  if (media) {
    // Media can be large: counted and checked as it streams, never held whole.
    crc = crc32(0, nullptr, 0);
    for (;;) {
      auto piece = co_await ex.body_piece();
      // Two levels of emptiness: no outer value means the read failed, and the request ends with
      // neither answer nor record; an empty inner value is the normal end of the body.
      if (!piece) co_return;
      if (!*piece) break;
      record.body_size += (*piece)->size();
      // Each call continues from the previous checksum, so the result does not depend on how the
      // body was cut into pieces.
      crc = crc32(crc, reinterpret_cast<const Bytef*>((*piece)->data()), static_cast<uInt>((*piece)->size()));
    }
  } else {
    auto body = co_await ex.body();
    if (!body) co_return;
    record.body = std::string(*body);
    record.body_size = record.body.size();
  }
  // A stalled agent answers nothing until the stall ends.
  for (;;) {
    {
      // The lock is released before the pause, so whoever ends the stall can take it; the change
      // is noticed within about 20 ms.
      std::lock_guard lock(phone->mutex);
      if (!phone->stalled) break;
    }
    co_await pause(std::chrono::milliseconds(20));
  }
  std::optional<AgentFault> fault;
  // Asked only after the body is read and the stall is over, so the fault's record carries the
  // body or its size, and a limited fault is not used up by a request that failed while being
  // read.
  if (auto core = weak_core.lock()) fault = core->take_agent_fault(record.udid, record.method, record.route);
  if (fault) {
    co_await answer_fault(ex, *fault, std::move(record), weak_core);
    co_return;
  }
  Answer answer;
  if (media) {
    bool video = record.route == "/wda/importVideo";
    auto type = req.header("Content-Type").value_or("");
    // Outside strict mode any type is accepted and stored with the item as sent.
    if (strict && !content_type_fits(video, type)) {
      record.status = 400;
      record_to(weak_core, std::move(record));
      co_await ex.respond(net::HttpServerResponse::text(400, "unsupported content type: " + type));
      co_return;
    }
    std::lock_guard lock(phone->mutex);
    // The album keeps the type, size and checksum, enough to compare an upload with its source
    // without storing the bytes.
    phone->state.album.push_back(AlbumItem{video ? "video" : "photo", type, record.body_size, crc});
    answer = ok_value(nullptr, phone->state.session_id);
  } else {
    // Parsed before the lock is taken, so a large body does not hold up the ticker or other
    // requests for this phone.
    auto body = parse_body(record.body);
    std::lock_guard lock(phone->mutex);
    answer = body ? handle(*phone, record.method, record.route, path_sid, *body)
                  : invalid("the body is not JSON", phone->state.session_id);
  }
  record.status = answer.status;
  record_to(weak_core, std::move(record));
  co_await ex.respond(net::HttpServerResponse::json(answer.status, answer.body.dump()));
}

// ---------------------------------------------------------------- screen stream

unsigned frame_side(unsigned full_px, double scaling) {
  // Scaling is a percentage: 1170 pixels at 50 give 585, and at 1 give 12 after rounding. The
  // minimum of 1 keeps a tiny screen from becoming an empty picture.
  return std::max(1u, static_cast<unsigned>(std::lround(full_px * scaling / 100.0)));
}

// Runs once per phone while it has viewers: copy the state under the lock, draw and encode without
// it, publish the frame under it again, then hand it to each viewer's channel.
asio::awaitable<void> run_ticker(std::weak_ptr<Phone> weak_phone) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    auto phone = weak_phone.lock();
    if (!phone) co_return;
    ScreenView view;
    StreamSettings stream;
    {
      std::lock_guard lock(phone->mutex);
      // The flag is cleared under the same lock that serve_stream() holds when it adds a viewer
      // and tests the flag. A new viewer is therefore either seen here or starts a ticker of its
      // own; none is left without frames.
      if (phone->viewers.empty() || phone->state.agent != AgentState::running) {
        phone->ticker_running = false;
        co_return;
      }
      view = phone->view();
      // The number drawn on the picture is the one the frame will carry. It is stored in the phone
      // only after encoding succeeds, so a failed frame does not use one up.
      view.counter = phone->frame_seq + 1;
      stream = phone->state.stream;
      // A turned phone streams its screen on its side.
      if (phone->state.landscape) std::swap(view.screen.width_pt, view.screen.height_pt);
    }
    unsigned w = frame_side(view.screen.width_px(), stream.scaling);
    unsigned h = frame_side(view.screen.height_px(), stream.scaling);
    auto jpeg = encode_jpeg(Core::draw_screen(view, w, h), static_cast<int>(stream.quality));
    if (jpeg) {
      auto frame = std::make_shared<Frame>();
      frame->seq = view.counter;
      // Must come before the move below, which takes the bytes whose size is announced here.
      frame->part_head = fmt::format("--{}\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", kBoundary, jpeg->size());
      frame->jpeg = std::move(*jpeg);
      std::vector<std::shared_ptr<FrameChannel>> viewers;
      {
        std::lock_guard lock(phone->mutex);
        phone->frame_seq = frame->seq;
        phone->state.frames_encoded++;
        phone->state.frame_width = w;
        phone->state.frame_height = h;
        phone->latest = frame;
        // The list is copied so that sending happens outside the lock.
        viewers = phone->viewers;
      }
      // A viewer still writing the previous frame skips this one.
      for (auto& v : viewers) v->try_send(boost::system::error_code{}, frame);
    } else {
      VLOG_ERROR(kLog, "frame of {} not encoded: {}", view.udid, jpeg.error().message);
    }
    // Lets go of the phone before sleeping, so the ticker does not keep a removed phone alive; the
    // next lock() then fails and ends the loop.
    phone.reset();
    auto period = std::chrono::microseconds(1000000 / std::max(1u, stream.fps));
    // The schedule advances from the previous due time, not from now, so encoding time does not
    // stretch the period: at 10 frames a second, a frame that took 20 ms is followed by a wait of
    // 80 ms.
    next += period;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // late: no burst to catch up
    timer.expires_at(next);
    co_await timer.async_wait(use_tuple);
  }
}

asio::awaitable<void> serve_stream(std::weak_ptr<Core> weak_core, std::weak_ptr<Phone> weak_phone, net::HttpExchange& ex) {
  auto core = weak_core.lock();
  auto phone = weak_phone.lock();
  if (!core || !phone) {
    ex.drop();
    co_return;
  }
  AgentRecord record;
  record.time = SystemClock::now();
  record.device_port = 9100;
  record.method = ex.request().method;
  record.target = ex.request().target;
  record.route = std::string(ex.request().path());
  record.headers = ex.request().headers;
  record.status = 200;
  // Room for a single waiting frame bounds what a slow viewer can hold back.
  auto channel = std::make_shared<FrameChannel>(co_await asio::this_coro::executor, 1);
  FramePtr first;
  bool start_ticker = false;
  {
    std::lock_guard lock(phone->mutex);
    record.udid = phone->state.spec.udid;
    // Tested again under the lock, since the agent may have stopped after the connection was
    // admitted. Such a request is dropped without a record.
    if (phone->state.agent != AgentState::running) {
      ex.drop();
      co_return;
    }
    phone->viewers.push_back(channel);
    // The latest frame is sent at once, so a new viewer has a picture without waiting a period,
    // which at 1 frame a second would be noticeable. It is null before the first frame.
    first = phone->latest;
    // Sets both flags while the lock is held, so two viewers arriving together start one ticker
    // between them.
    if (!phone->ticker_running) phone->ticker_running = start_ticker = true;
  }
  core->record_request(std::move(record));
  // Spawned on the simulator's executor rather than awaited, so the ticker outlives this viewer as
  // long as others are watching.
  if (start_ticker) asio::co_spawn(core->executor(), run_ticker(weak_phone), asio::detached);
  core.reset();

  // One part of the multipart stream: head, picture and closing line break go out in one call. The
  // pieces only point into the frame, which the caller keeps alive until the write completes.
  auto send = [&ex](const FramePtr& f) -> asio::awaitable<bool> {
    std::array<std::string_view, 3> pieces;
    pieces[0] = f->part_head;
    pieces[1] = f->jpeg;
    pieces[2] = "\r\n";
    auto written = co_await ex.write(std::span<const std::string_view>(pieces.data(), pieces.size()));
    co_return written.has_value();
  };
  net::HttpHeaderList headers{{"Content-Type", fmt::format("multipart/x-mixed-replace; boundary={}", kBoundary)},
                              {"Cache-Control", "no-cache"}};
  bool alive = (co_await ex.start_stream(200, std::move(headers))).has_value();
  if (alive && first) alive = co_await send(first);
  while (alive) {
    auto [ec, frame] = co_await channel->async_receive(use_tuple);
    // close_viewers() closes the channel, which arrives here as an error and ends the stream.
    if (ec || !frame) break;
    alive = co_await send(frame);
  }
  phone = weak_phone.lock();
  if (phone) {
    std::lock_guard lock(phone->mutex);
    // Removes this viewer by pointer identity, and finds nothing if close_viewers() has already
    // emptied the list. When the last one goes, the ticker stops on its next round.
    std::erase(phone->viewers, channel);
  }
  channel->close();
}

}  // namespace

// The request is recorded before its answer goes out, as every answered request is: a client that
// has its answer finds the request among the records.
asio::awaitable<void> answer_fault(net::HttpExchange& ex, const AgentFault& fault, AgentRecord record,
                                   std::weak_ptr<Core> weak_core) {
  // The delay applies to every kind of fault. After it, a hang takes precedence over a drop, and a
  // drop over an answer.
  if (fault.delay.count() > 0) co_await pause(fault.delay);
  if (fault.hang) {
    // Never answers; the connection goes when the client gives up or the forward is removed.
    co_await ex.body_piece();
    co_await pause(std::chrono::hours(1));
    ex.drop();
    record_to(weak_core, std::move(record));
    co_return;
  }
  if (fault.drop) {
    record_to(weak_core, std::move(record));
    ex.drop();
    co_return;
  }
  record.status = fault.status;
  record_to(weak_core, std::move(record));
  // Announces 100 bytes more than are sent, so a 20-byte body claims 120 and the client sees the
  // connection end in the middle of it.
  if (fault.truncate_body) {
    net::HttpHeaderList headers{{"Content-Type", fault.content_type},
                                {"Content-Length", std::to_string(fault.body.size() + 100)}};
    if (co_await ex.start_stream(fault.status, std::move(headers))) co_await ex.write(fault.body);
    ex.drop();
    co_return;
  }
  co_await ex.respond(net::HttpServerResponse::text(fault.status, fault.body, fault.content_type));
}

// Takes no lock itself; run_ticker() calls it with the phone's mutex held and then works on the
// copy.
ScreenView Phone::view() const {
  ScreenView v;
  v.name = state.spec.name;
  v.udid = state.spec.udid;
  v.version = state.spec.version;
  v.screen = screen;
  v.locked = state.locked;
  v.typed_tail = state.typed.size() > 24 ? state.typed.substr(state.typed.size() - 24) : state.typed;
  auto n = state.gestures.size();
  // Shows the points of the last five gestures: with 8 stored it starts at index 3. The test
  // before the subtraction keeps the unsigned value from wrapping.
  for (std::size_t i = n > 5 ? n - 5 : 0; i < n; ++i)
    for (const auto& p : state.gestures[i].points) v.touches.push_back(p);
  v.counter = frame_seq;
  v.frame_mark = frame_mark;
  return v;
}

// Sizes derive from the canvas, so the layout keeps its proportions at any scaling. Later drawing
// covers earlier: band, texts, touches, then the frame mark.
Canvas Core::draw_screen(const ScreenView& view, unsigned width, unsigned height) {
  Rgb back = view.locked ? Rgb{30, 30, 30} : colour_for(view.udid);
  Canvas c(width, height, back);
  int w = static_cast<int>(width), h = static_cast<int>(height);
  int dot = std::max(1, w / 50);
  Rgb white{255, 255, 255}, dark{20, 20, 20};
  // A band that sweeps down the screen, so that motion is visible at any frame rate.
  int band = std::max(2, h / 40);
  Rgb shade{static_cast<std::uint8_t>(back.r / 2), static_cast<std::uint8_t>(back.g / 2), static_cast<std::uint8_t>(back.b / 2)};
  // The band moves 7 pixels a frame and wraps: with a height of 1266, frame 200 puts it at 1400 %
  // 1266 = 134. The remainder is taken in 64 bits before the cast, so a large counter cannot
  // overflow the int.
  c.fill_rect(0, static_cast<int>(view.counter * 7 % static_cast<std::uint64_t>(std::max(1, h))), w, band, shade);
  c.text(dot * 2, dot * 3, view.name, dot, white);
  c.text(dot * 2, dot * 10, "IOS " + view.version, dot, white);
  int big = std::max(1, w / 16);
  c.text(dot * 2, h / 3, std::to_string(view.counter), big, white);
  if (view.locked) c.text(dot * 2, h / 3 + big * 8, "LOCKED", dot * 2, white);
  if (!view.typed_tail.empty()) c.text(dot * 2, h - dot * 10, view.typed_tail, dot, white);
  // Touches are in points and the canvas in pixels: 390 points on 585 pixels give a factor of 1.5,
  // so x = 100 is drawn at 150. A zero screen size gives a factor of 0 instead of a division by
  // zero.
  double kx = view.screen.width_pt ? static_cast<double>(w) / view.screen.width_pt : 0;
  double ky = view.screen.height_pt ? static_cast<double>(h) / view.screen.height_pt : 0;
  int mark = std::max(3, w / 30);
  for (const auto& [x, y] : view.touches) {
    int px = static_cast<int>(x * kx), py = static_cast<int>(y * ky);
    // A dark square one pixel larger on each side goes first, leaving an outline that keeps the
    // white mark visible on light backgrounds.
    c.fill_rect(px - mark / 2 - 1, py - mark / 2 - 1, mark + 2, mark + 2, dark);
    c.fill_rect(px - mark / 2, py - mark / 2, mark, mark, white);
  }
  if (view.frame_mark) draw_frame_mark(c, view.counter);
  return c;
}

// Writes the counter as black and white blocks along the top edge. Block 0 is always white, the
// next kFrameMarkBits hold the counter with its highest bit first, and any further blocks are
// black. Higher counter bits are cut off, so the mark repeats after 2^kFrameMarkBits frames.
void Core::draw_frame_mark(Canvas& c, std::uint64_t counter) {
  int w = static_cast<int>(c.width()), h = static_cast<int>(c.height());
  int strip = std::max(4, h / kFrameMarkStripDivisor);
  for (int i = 0; i < kFrameMarkBlocks; ++i) {
    bool on = i == 0 || (i <= kFrameMarkBits && ((counter >> (kFrameMarkBits - i)) & 1u));
    // Both edges come from the same formula, so neighbouring blocks meet without gaps and the last
    // one ends exactly at the width, however the division rounds.
    int x0 = i * w / kFrameMarkBlocks, x1 = (i + 1) * w / kFrameMarkBlocks;
    c.fill_rect(x0, 0, x1 - x0, strip, on ? Rgb{255, 255, 255} : Rgb{0, 0, 0});
  }
}

// Takes no lock, so the caller must hold the phone's mutex, which guards these fields elsewhere.
// Dropping the latest frame keeps the next viewer from starting with an outdated picture.
void Core::close_viewers(Phone& phone) {
  for (auto& v : phone.viewers) v->close();
  phone.viewers.clear();
  phone.latest.reset();
}

Result<std::unique_ptr<net::HttpServer>> Core::open_forward(const std::shared_ptr<Phone>& phone, std::uint16_t local_port,
                                                            std::uint16_t device_port) {
  // The callbacks below hold weak pointers only, so an open forward keeps neither the phone nor
  // the simulator alive.
  std::weak_ptr<Phone> weak_phone = phone;
  std::weak_ptr<Core> weak_core = weak_from_this();
  net::HttpServerOptions opt;
  opt.address = options.address;
  opt.port = local_port;
  if (device_port == 8100) opt.read_timeout = options.agent_idle_timeout;
  // Like a forward whose far end is not there yet: accepted, then closed at once.
  opt.admit = [weak_phone, device_port] {
    auto p = weak_phone.lock();
    if (!p) return false;
    std::lock_guard lock(p->mutex);
    // Counted before the checks, so refused connections are included.
    if (device_port == 8100) ++p->state.agent_connections;
    if (!p->state.plugged || p->state.rebooting || p->state.agent != AgentState::running) return false;
    // Counts down only on connections that would otherwise be let in: a value of 2 refuses the
    // next two, and the third gets through.
    if (device_port == 8100 && p->refuse_connects > 0) {
      --p->refuse_connects;
      return false;
    }
    return true;
  };
  net::HttpHandler handler;
  if (device_port == 8100)
    handler = [weak_core, weak_phone](net::HttpExchange& ex) { return serve_agent(weak_core, weak_phone, ex); };
  else
    handler = [weak_core, weak_phone](net::HttpExchange& ex) { return serve_stream(weak_core, weak_phone, ex); };
  return net::HttpServer::start(executor(), std::move(opt), std::move(handler));
}

std::optional<AgentFault> Core::take_agent_fault(const std::string& udid, const std::string& method, const std::string& route) {
  std::lock_guard lock(mutex);
  // Tried from the most specific key to the least: this phone and route, this phone with any
  // route, any phone with this route, then any with any.
  for (const auto& key : {std::pair{udid, route}, std::pair{udid, std::string("*")}, std::pair{std::string("*"), route},
                          std::pair{std::string("*"), std::string("*")}}) {
    auto it = agent_faults.find(key);
    if (it == agent_faults.end()) continue;
    // An empty method fits every request. A fault for another method is passed over unused, and
    // the search goes on to the broader keys.
    if (!it->second.method.empty() && it->second.method != method) continue;
    // Copied before the erase below, which would destroy the original.
    auto fault = it->second;
    // A count of 2 serves two requests and is then removed; a count of 0 is never decremented, so
    // that fault stays.
    if (it->second.times > 0 && --it->second.times == 0) agent_faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

void Core::record_request(AgentRecord record) {
  std::lock_guard lock(record_mutex);
  // Counters are not trimmed along with the records, so the totals stay right after old records
  // are dropped.
  ++counters[record.method + " " + record.route];
  // At the limit the older half goes at once: with a limit of 1000, 500 are removed and the new
  // record makes 501. The minimum of 2 ensures that half is at least one record.
  if (agent_records.size() >= std::max<std::size_t>(2, options.record_limit))
    agent_records.erase(agent_records.begin(), agent_records.begin() + static_cast<long>(agent_records.size() / 2));
  agent_records.push_back(std::move(record));
}

}  // namespace phone_sim
