/*
 * Runs a control channel for a Simulator: each line received is a JSON object naming a command,
 * and each gets one JSON line back. ControlServer::start listens on the simulator's executor and
 * gives every connection a serve_control loop, which passes lines to run_control_command. That
 * parses the line, lets run pick the command by its "cmd" key, and turns exceptions thrown there
 * into an error reply. The other helpers convert snapshots, records and raw bytes to and from
 * JSON.
 */
#include "phone_sim/control.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "phone_sim/core.hpp"

namespace phone_sim {

namespace net = vantrel_iphone_lib::net;
using json = nlohmann::json;

namespace {

std::string hex_bytes(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char shifted right would give a negative index into
  // digits. Byte 0x4a gives "4a".
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Whitespace is dropped before pairing, so "4a 4b" and "4a4b" both give "JK". An odd number of
// digits returns nullopt, and empty input gives an empty string.
std::optional<std::string> from_hex(const std::string& hex) {
  std::string out;
  std::string digits;
  for (char c : hex)
    if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
  if (digits.size() % 2) return std::nullopt;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    // stoi throws when a pair doesn't start as a number, such as "zz"; run_control_command reports
    // that exception to the client.
    auto v = std::stoi(digits.substr(i, 2), nullptr, 16);
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// Texts that may hold any bytes go out as JSON text when they are valid UTF-8, else as hex.
void put_bytes(json& j, const char* key, const std::string& bytes) {
  try {
    (void)json(bytes).dump();  // throws on bytes that are not UTF-8
    j[key] = bytes;
  } catch (const json::exception&) {
    // The key itself changes to show the encoding: a reader finds either "typed" or "typed_hex",
    // never both from one call.
    j[std::string(key) + "_hex"] = hex_bytes(bytes);
  }
}

// Builds the reply for the "phone" command. The nested arrays and objects are filled first, then
// placed in one object; pasteboard and typed text go last through put_bytes because they may not
// be valid UTF-8.
json snapshot_json(const PhoneSnapshot& s) {
  json apps = json::array(), album = json::array(), gestures = json::array(), files = json::object(),
       forwards = json::object();
  for (const auto& a : s.apps) apps.push_back({{"bundle_id", a.bundle_id}, {"name", a.name}, {"version", a.version}, {"running", a.running}});
  for (const auto& a : s.album)
    album.push_back({{"kind", a.kind}, {"content_type", a.content_type}, {"size", a.size}, {"crc32", a.crc32}});
  for (const auto& g : s.gestures) {
    json pts = json::array();
    for (const auto& [x, y] : g.points) pts.push_back({x, y});
    gestures.push_back({{"kind", g.kind}, {"points", pts}, {"duration_ms", g.duration_ms}});
  }
  for (const auto& [path, content] : s.files) {
    // An entry without content becomes null, which keeps it distinct from an empty file, shown as
    // "".
    if (!content) {
      files[path] = nullptr;
      continue;
    }
    json entry;
    put_bytes(entry, "content", *content);
    // Text content is stored directly as a string, while other bytes stay wrapped as
    // {"content_hex": "..."}, so a client can tell them apart by JSON type.
    files[path] = entry.contains("content") ? entry["content"] : entry;
  }
  // JSON object keys must be strings, hence the conversion of the local port.
  for (const auto& [local, device] : s.forwards) forwards[std::to_string(local)] = device;
  json j = {{"udid", s.spec.udid},
            {"name", s.spec.name},
            {"detail", s.spec.detail},
            {"version", s.spec.version},
            {"product_type", s.spec.product_type},
            {"boot_ms", s.spec.boot_delay.count()},
            {"plugged", s.plugged},
            {"rebooting", s.rebooting},
            {"hidden_from_list", s.hidden_from_list},
            {"image_mounted", s.image_mounted},
            {"agent", std::string(to_string(s.agent))},
            {"session_id", s.session_id},
            {"forwards", forwards},
            {"apps", apps},
            {"files", files},
            {"album", album},
            {"locked", s.locked},
            {"buttons", s.buttons},
            {"gestures", gestures},
            {"stream", {{"fps", s.stream.fps}, {"quality", s.stream.quality}, {"scaling", s.stream.scaling}}},
            {"landscape", s.landscape},
            {"frame_width", s.frame_width},
            {"frame_height", s.frame_height},
            {"frames_encoded", s.frames_encoded},
            {"stream_clients", s.stream_clients},
            {"agent_connections", s.agent_connections}};
  put_bytes(j, "pasteboard", s.pasteboard);
  put_bytes(j, "typed", s.typed);
  return j;
}

// Gives the milliseconds since the clock's epoch as decimal digits, so "time_ms" is a JSON string
// while "time_us" is a number.
std::string iso_time(SystemClock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return std::to_string(ms);
}

// The same instant in microseconds, for timing across processes.
std::int64_t micros(SystemClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

json records_json(const std::vector<HelperRecord>& helper_lines, const std::vector<AgentRecord>& agent_requests) {
  json lines = json::array(), requests = json::array();
  for (const auto& r : helper_lines) {
    json j = {{"time_ms", iso_time(r.time)}, {"time_us", micros(r.time)}};
    put_bytes(j, "line", r.line);
    put_bytes(j, "reply", r.reply);
    lines.push_back(j);
  }
  for (const auto& r : agent_requests) {
    json headers = json::array();
    // Each header becomes a two-element array instead of an object key, which preserves order and
    // repeated names.
    for (const auto& [n, v] : r.headers) headers.push_back({n, v});
    json j = {{"time_ms", iso_time(r.time)}, {"time_us", micros(r.time)}, {"udid", r.udid},     {"device_port", r.device_port},
              {"method", r.method},          {"target", r.target}, {"route", r.route},
              {"headers", headers},          {"body_size", r.body_size}, {"status", r.status}};
    put_bytes(j, "body", r.body);
    requests.push_back(j);
  }
  return {{"helper_lines", lines}, {"agent_requests", requests}};
}

LineFault::Kind line_fault_kind(const std::string& kind) {
  if (kind == "raw") return LineFault::Kind::raw;
  if (kind == "fail") return LineFault::Kind::fail;
  if (kind == "delay") return LineFault::Kind::delay;
  if (kind == "stall") return LineFault::Kind::stall;
  if (kind == "close") return LineFault::Kind::close;
  throw std::invalid_argument("unknown fault kind: " + kind);
}

// Carries out one command and returns its reply. Missing required keys, values of the wrong type
// and unknown names leave by exception, to be caught in run_control_command; optional keys fall
// back to the default given beside them.
json run(Simulator& sim, const json& in) {
  auto cmd = in.at("cmd").get<std::string>();
  // Read only when called, so commands that don't address a phone need no "udid" key.
  auto udid = [&] { return in.at("udid").get<std::string>(); };
  // Maps the simulator's found flag to a reply: true gives {"ok": true}, false throws with the
  // udid in the message.
  auto need = [&](bool found) {
    if (!found) throw std::invalid_argument("unknown udid: " + udid());
    return json{{"ok", true}};
  };
  if (cmd == "add_phone") {
    PhoneSpec spec;
    spec.udid = in.value("udid", "");
    spec.name = in.value("name", "");
    // Passing the spec's own value as the default keeps what PhoneSpec sets when the key is
    // absent.
    spec.detail = in.value("detail", spec.detail);
    spec.version = in.value("version", spec.version);
    spec.product_type = in.value("product_type", spec.product_type);
    spec.boot_delay = std::chrono::milliseconds(in.value("boot_ms", 0));
    // The reply carries the udid that add_phone returns, so a client that sent none still learns
    // which one to use.
    return {{"ok", true}, {"udid", sim.add_phone(spec)}};
  }
  if (cmd == "remove_phone") return need(sim.remove_phone(udid()));
  if (cmd == "replug") return need(sim.replug(udid()));
  if (cmd == "phones") return {{"ok", true}, {"udids", sim.udids()}};
  if (cmd == "phone") {
    auto snap = sim.phone(udid());
    // need(false) throws, so the snapshot is dereferenced only when there is one.
    if (!snap) return need(false);
    return {{"ok", true}, {"phone", snapshot_json(*snap)}};
  }
  if (cmd == "set_phone") {
    // Only the keys present in the command are changed, so a client can send {"locked": true} and
    // leave the rest of the phone as it was.
    return need(sim.edit_phone(udid(), [&](PhoneSnapshot& s) {
      if (in.contains("locked")) s.locked = in["locked"].get<bool>();
      if (in.contains("pasteboard")) s.pasteboard = in["pasteboard"].get<std::string>();
      if (in.contains("boot_ms")) s.spec.boot_delay = std::chrono::milliseconds(in["boot_ms"].get<int>());
      if (in.contains("name")) s.spec.name = in["name"].get<std::string>();
      if (in.contains("version")) s.spec.version = in["version"].get<std::string>();
      if (in.contains("product_type")) s.spec.product_type = in["product_type"].get<std::string>();
      if (in.contains("landscape")) s.landscape = in["landscape"].get<bool>();
    }));
  }
  if (cmd == "hide") return need(sim.hide_from_list(udid(), in.value("hidden", true)));
  if (cmd == "line_fault") {
    LineFault f;
    f.kind = line_fault_kind(in.at("kind").get<std::string>());
    // "hex" takes precedence over "text" and allows bytes that a JSON string can't hold.
    if (in.contains("hex")) {
      auto bytes = from_hex(in["hex"].get<std::string>());
      if (!bytes) throw std::invalid_argument("bad hex");
      f.text = *bytes;
    } else {
      f.text = in.value("text", "");
    }
    f.delay = std::chrono::milliseconds(in.value("ms", 0));
    f.times = in.value("times", 0);
    // With no "command" key the fault is registered under "*".
    sim.set_line_fault(in.value("command", "*"), f);
    return {{"ok", true}};
  }
  if (cmd == "agent_fault") {
    AgentFault f;
    f.method = in.value("method", "");
    f.status = in.value("status", 0u);
    f.body = in.value("body", "");
    f.content_type = in.value("content_type", f.content_type);
    f.truncate_body = in.value("truncate", false);
    f.delay = std::chrono::milliseconds(in.value("delay_ms", 0));
    f.hang = in.value("hang", false);
    f.drop = in.value("drop", false);
    f.times = in.value("times", 0);
    // Both the udid and the route default to "*". The udid isn't checked through need here, so
    // this command replies ok whatever udid is given.
    sim.set_agent_fault(in.value("udid", "*"), in.value("route", "*"), f);
    return {{"ok", true}};
  }
  if (cmd == "refuse_agent") return need(sim.refuse_agent_connections(udid(), in.value("count", 1)));
  if (cmd == "stall_agent") return need(sim.stall_agent(udid(), in.value("on", true)));
  if (cmd == "clear_phone_faults") return need(sim.clear_phone_faults(udid()));
  if (cmd == "clear_faults") {
    sim.clear_faults();
    return {{"ok", true}};
  }
  if (cmd == "helper_listening") {
    auto done = sim.set_helper_listening(in.value("on", true));
    // This failure comes back as a result, not an exception, so the error reply is built by hand
    // in the same shape that run_control_command uses.
    if (!done) return {{"ok", false}, {"error", done.error().message}};
    // The port is read after the switch has succeeded, so the reply reflects the state it left.
    return {{"ok", true}, {"port", sim.helper_port()}};
  }
  if (cmd == "records") {
    json out = records_json(sim.helper_lines(), sim.agent_requests());
    out["ok"] = true;
    return out;
  }
  if (cmd == "take_records") {
    // Both lists come from a single call, whereas "records" fetches them with two.
    auto [lines, requests] = sim.take_records();
    json out = records_json(lines, requests);
    out["ok"] = true;
    return out;
  }
  if (cmd == "pid") return {{"ok", true}, {"pid", static_cast<long long>(::getpid())}};
  if (cmd == "counters") return {{"ok", true}, {"counters", sim.counters()}};
  if (cmd == "clear_records") {
    sim.clear_records();
    return {{"ok", true}};
  }
  throw std::invalid_argument("unknown command: " + cmd);
}

// Serves one connection, strictly in turn: the next line isn't read until the reply has been
// written, so replies arrive in command order. The by-value shared_ptr keeps the connection alive
// while the coroutine is suspended.
asio::awaitable<void> serve_control(Simulator* sim, std::shared_ptr<net::TcpConnection> conn) {
  for (;;) {
    auto line = co_await conn->read_line(1024 * 1024);
    // The outer test covers a failed read and the inner one a read that yields no line; either
    // ends the loop.
    if (!line || !*line) co_return;
    auto reply = run_control_command(*sim, **line) + "\n";
    if (!co_await conn->write(reply)) co_return;
  }
}

}  // namespace

// Parsing, running and serialising all sit inside the try, so malformed JSON or a bad argument
// costs the client an {"ok": false} reply and not its connection.
std::string run_control_command(Simulator& sim, const std::string& line) {
  try {
    auto in = json::parse(line);
    return run(sim, in).dump();
  } catch (const std::exception& e) {
    return json{{"ok", false}, {"error", e.what()}}.dump();
  }
}

vantrel_iphone_lib::Result<std::unique_ptr<ControlServer>> ControlServer::start(Simulator& sim, const std::string& address,
                                                                                std::uint16_t port) {
  // The handler holds a plain pointer and owns nothing, so the simulator must outlive the server
  // and its open connections.
  Simulator* target = &sim;
  auto server = net::TcpServer::start(sim.executor(), address, port, [target](std::shared_ptr<net::TcpConnection> conn) {
    return serve_control(target, std::move(conn));
  });
  if (!server) return std::unexpected(server.error());
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(*server)));
}

}  // namespace phone_sim
