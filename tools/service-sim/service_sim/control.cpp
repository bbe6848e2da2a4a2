/*
 * Lets another process steer the simulator through JSON commands, one per line, over a loopback
 * TCP connection. serve_control reads a line, run_control_command parses it and hands it to run,
 * and the result goes back as one JSON line before the next is read. run picks the branch by "cmd"
 * and changes the Simulator, or its Scenario through with_scenario. Errors travel as exceptions:
 * helpers and JSON access throw, and run_control_command turns that into a reply with "ok" false,
 * so a bad command does not end the connection.
 */
#include "service_sim/control.hpp"

#include <unistd.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "service_sim/scenario.hpp"
#include "service_sim/zip.hpp"
#include "utils/crypto.hpp"
#include "utils/str_util.hpp"

namespace service_sim {

namespace asio = boost::asio;
namespace net = vantrel_iphone_lib::net;
namespace crypto = vantrel_iphone_lib::utils::crypto;
namespace services = vantrel_iphone_lib::config::services;
using json = nlohmann::json;

namespace {

// Reads what put_bytes writes. The "_hex" form wins when both keys are present, and with neither
// the result is empty. The contains test is required, because operator[] on a const json is
// undefined for a missing key.
std::string bytes_from(const json& in, const char* key) {
  std::string hex_key = std::string(key) + "_hex";
  if (in.contains(hex_key)) {
    auto bytes = crypto::hex_decode(in[hex_key].get<std::string>());
    if (!bytes) throw std::invalid_argument(hex_key + ": " + bytes.error().message);
    return *bytes;
  }
  return in.value(key, std::string());
}

// Bytes go out as JSON text when they are UTF-8, else as hex under "<key>_hex".
void put_bytes(json& j, const std::string& key, const std::string& bytes) {
  // A JSON string must be UTF-8, and the replace mode used for replies would overwrite other
  // bytes. The bytes 0x80 0x01 under "body" therefore go out as "body_hex" with "8001".
  if (vantrel_iphone_lib::utils::str_util::is_valid_utf8(bytes))
    j[key] = bytes;
  else
    j[key + "_hex"] = crypto::hex_encode(bytes);
}

Service service_of(const json& in) {
  auto name = in.at("service").get<std::string>();
  auto service = service_from_name(name);
  if (!service) throw std::invalid_argument("unknown service: " + name);
  return *service;
}

// Only a missing key means no service; an unknown name still throws in service_of.
std::optional<Service> optional_service(const json& in) {
  if (!in.contains("service")) return std::nullopt;
  return service_of(in);
}

std::int64_t micros(SystemClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// An array of [name, value] pairs keeps the order and repeated names, which a JSON object would
// lose. Starting from json::array() makes an empty list come out as [] and not null.
json headers_json(const net::HttpHeaderList& headers) {
  json out = json::array();
  for (const auto& [n, v] : headers) out.push_back({n, v});
  return out;
}

json records_json(const std::vector<RequestRecord>& records) {
  json out = json::array();
  for (const auto& r : records) {
    const auto& q = r.request;
    json j = {{"id", r.id},
              {"service", std::string(services::setting_name(q.service))},
              {"received_us", micros(r.received)},
              {"method", q.method},
              {"target", q.target},
              {"path", q.path},
              {"headers", headers_json(q.headers)},
              {"status", r.status}};
    // Optional members are left out when unset, not sent as null, so readers should test for the
    // key. A request without an answer has no "answered_us".
    if (r.answered) j["answered_us"] = micros(*r.answered);
    put_bytes(j, "body", q.body);
    json form = json::array();
    for (const auto& [k, v] : q.form) form.push_back({k, v});
    j["form"] = form;
    json parts = json::array();
    for (const auto& p : q.parts) {
      json part = {{"name", p.name}, {"headers", headers_json(p.headers)}};
      if (p.filename) part["filename"] = *p.filename;
      if (p.content_type) part["content_type"] = *p.content_type;
      put_bytes(part, "body", p.body);
      parts.push_back(part);
    }
    j["parts"] = parts;
    if (q.record) j["record"] = *q.record;
    if (q.record_error) j["record_error"] = *q.record_error;
    if (q.signature_ok) j["signature_ok"] = *q.signature_ok;
    out.push_back(j);
  }
  return out;
}

// The empty name counts as as_is because the fault command passes "" when "hex" is absent. An
// unknown name throws before the fault is set.
Fault::Hex hex_kind(const std::string& name) {
  if (name.empty() || name == "as_is") return Fault::Hex::as_is;
  if (name == "odd") return Fault::Hex::odd;
  if (name == "not_hex") return Fault::Hex::not_hex;
  if (name == "upper") return Fault::Hex::upper;
  if (name == "mixed") return Fault::Hex::mixed;
  throw std::invalid_argument("unknown hex fault: " + name);
}

ZipEntry zip_entry(const json& in) {
  ZipEntry e;
  e.name = bytes_from(in, "name");
  // "elf_version" takes precedence over "data" and also changes the default mode below.
  if (in.contains("elf_version"))
    e.data = make_versioned_elf(in["elf_version"].get<std::string>());
  else
    e.data = bytes_from(in, "data");
  e.method = in.value("method", std::uint16_t{8});
  e.encrypted = in.value("encrypted", false);
  if (in.contains("crc")) e.crc = in["crc"].get<std::uint32_t>();
  auto kind = in.value("kind", std::string("file"));
  if (kind == "directory")
    e.kind = ZipEntry::Kind::directory;
  else if (kind == "symlink")
    e.kind = ZipEntry::Kind::symlink;
  else if (kind != "file")
    throw std::invalid_argument("unknown entry kind: " + kind);
  // JSON has no octal numbers, so "mode" must be sent in decimal: 493 for 0755, 420 for 0644.
  e.unix_mode = in.value("mode", in.contains("elf_version") ? 0755u : 0644u);
  return e;
}

// Each branch returns its own reply, and a name that matches none reaches the throw at the end.
// Required fields are read with at, which throws when they are missing; optional ones use value
// with a default, which still throws on a wrong type.
json run(Simulator& sim, const json& in) {
  auto cmd = in.at("cmd").get<std::string>();
  json ok = {{"ok", true}};
  if (cmd == "scenario") {
    json out = ok;
    sim.with_scenario([&](Scenario& s) {
      out["demo_user"] = s.demo_user;
      out["demo_password"] = s.demo_password;
      out["verification_code"] = s.verification_code;
    });
    return out;
  }
  if (cmd == "settings") {
    json out = ok;
    auto settings = sim.program_settings();
    for (auto s : all_services()) out["addresses"][std::string(services::setting_name(s))] = settings.address(s);
    out["ca_file"] = settings.ca_file;
    return out;
  }
  if (cmd == "add_account") {
    Account a;
    a.user_name = in.at("user_name").get<std::string>();
    a.password = in.at("password").get<std::string>();
    a.phone_number = in.value("phone_number", "");
    a.real_name = in.value("real_name", "");
    a.identify_num = in.value("identify_num", "");
    a.create_time = in.value("create_time", "2026-01-05 10:20:30");
    // The account is read completely before this, so bad input leaves the scenario as it was. An
    // existing account with the same user name is replaced.
    sim.with_scenario([&](Scenario& s) { s.accounts[a.user_name] = a; });
    return ok;
  }
  if (cmd == "set_update") {
    auto which = in.value("which", std::string("version"));
    if (which != "version" && which != "rascal") throw std::invalid_argument("which: version or rascal");
    sim.with_scenario([&](Scenario& s) {
      auto& u = which == "version" ? s.version_check : s.rascal_check;
      // The present value serves as the default, so a command changes just the fields it names.
      u.down_load_url = in.value("down_load_url", u.down_load_url);
      u.update_app = in.value("update_app", u.update_app);
      u.rascal_update = in.value("rascal_update", u.rascal_update);
      u.forced_update = in.value("forced_update", u.forced_update);
      u.version = in.value("version", u.version);
    });
    return ok;
  }
  if (cmd == "set_time_offset") {
    sim.with_scenario([&](Scenario& s) { s.time_offset_ms = in.at("ms").get<std::int64_t>(); });
    return ok;
  }
  if (cmd == "set_system_config") {
    // The right side of an assignment is evaluated first, so a missing "value" throws before
    // operator[] can add an empty entry.
    sim.with_scenario(
        [&](Scenario& s) { s.system_config[in.at("key").get<std::string>()] = in.at("value").get<std::string>(); });
    return ok;
  }
  if (cmd == "fault") {
    Fault f;
    f.method = in.value("method", "");
    f.status = in.value("status", 0u);
    // Assigned only when the key is there; otherwise the member keeps the initial value that Fault
    // gives it.
    if (in.contains("body")) f.body = in["body"].get<std::string>();
    f.delay = std::chrono::milliseconds(in.value("delay_ms", 0));
    f.stall = in.value("stall", false);
    f.close = in.value("close", false);
    if (in.contains("truncate")) f.truncate = in["truncate"].get<std::size_t>();
    f.hex = hex_kind(in.value("hex", ""));
    f.other_key = in.value("other_key", false);
    if (in.contains("cipher_bytes")) f.cipher_bytes = in["cipher_bytes"].get<std::size_t>();
    f.times = in.value("times", 0);
    sim.set_fault(service_of(in), in.value("path", "*"), f);
    return ok;
  }
  if (cmd == "clear_faults") {
    sim.clear_faults();
    return ok;
  }
  if (cmd == "refuse") {
    sim.refuse_connections(service_of(in), in.value("count", 1));
    return ok;
  }
  if (cmd == "events_script") {
    EventsScript script;
    // Removes any steps a new EventsScript begins with, so a command without "steps" sets a script
    // that has none.
    script.steps.clear();
    for (const auto& step : in.value("steps", json::array()))
      script.steps.push_back({std::chrono::milliseconds(step.value("pause_ms", 0)), step.at("chunk").get<std::string>()});
    script.heartbeat = std::chrono::milliseconds(in.value("heartbeat_ms", 30000));
    script.heartbeat_chunk = in.value("heartbeat_chunk", script.heartbeat_chunk);
    sim.set_events_script(script);
    return ok;
  }
  if (cmd == "staff_reply") {
    // The person in charge answers: the reply is kept and announced on the event streams.
    auto id = in.at("ticket_id").get<std::int64_t>();
    // Kept outside the lambda so that the announcement follows once the reply is stored; a client
    // that fetches on hearing the event can then find it. For ticket 7 and reply 3 the event is
    // data:ticket_reply@{"reply_id":3,"ticket_id":7} and a blank line, which ends it.
    std::optional<TicketReply> reply;
    sim.with_scenario([&](Scenario& s) {
      reply = s.staff_reply(id, in.at("content").get<std::string>(), in.value("reply_to", std::int64_t{0}));
    });
    if (!reply) throw std::invalid_argument("no such ticket: " + std::to_string(id));
    json announced = {{"ticket_id", id}, {"reply_id", reply->id}};
    return {{"ok", true}, {"id", reply->id}, {"streams", sim.push_event("data:ticket_reply@" + announced.dump() + "\n\n")}};
  }
  if (cmd == "add_notice") {
    // A new notice, announced on the event streams unless "push" is false.
    auto notice = in.at("notice");
    if (!notice.is_object()) throw std::invalid_argument("notice: a record");
    // The text round trip converts json to ordered_json. The keys are already sorted by then,
    // since plain json does not keep the order they were sent in.
    sim.with_scenario([&](Scenario& s) { s.notices.push_back(nlohmann::ordered_json::parse(notice.dump())); });
    std::size_t streams = 0;
    // Only the title travels in the event, empty if the notice has none. With "push" false the
    // reply reports 0 streams.
    if (in.value("push", true)) streams = sim.push_event("data:client_notice@" + notice.value("Title", std::string()) + "\n\n");
    return {{"ok", true}, {"streams", streams}};
  }
  // The chunk goes out as sent, so the caller must supply the "data:" prefix and closing blank
  // line that the two commands above add themselves.
  if (cmd == "push_event") return {{"ok", true}, {"streams", sim.push_event(in.at("chunk").get<std::string>())}};
  if (cmd == "drop_events") return {{"ok", true}, {"streams", sim.drop_event_streams(in.value("cut", ""))}};
  if (cmd == "end_events") return {{"ok", true}, {"streams", sim.end_event_streams()}};
  if (cmd == "stall_events") {
    sim.stall_event_streams(in.value("on", true));
    return ok;
  }
  if (cmd == "event_streams") return {{"ok", true}, {"streams", sim.open_event_streams()}};
  // A shortcut for a fault on the account service's "/events"; "times" defaults to 1 here but to 0
  // in the fault command.
  if (cmd == "bad_gateway") {
    Fault f;
    f.status = 502;
    f.body = "Bad Gateway";
    f.times = in.value("times", 1);
    sim.set_fault(Service::account, "/events", f);
    return ok;
  }
  if (cmd == "archive") {
    std::vector<ZipEntry> entries;
    for (const auto& e : in.at("entries")) entries.push_back(zip_entry(e));
    // Entries, archive and name must all succeed before add_archive runs, so a failed command adds
    // nothing.
    auto bytes = write_zip(entries);
    if (!bytes) throw std::invalid_argument(bytes.error().message);
    auto name = in.at("name").get<std::string>();
    sim.add_archive(name, std::move(*bytes));
    return {{"ok", true}, {"url", sim.archive_url(name)}};
  }
  if (cmd == "records") return {{"ok", true}, {"records", records_json(sim.requests(optional_service(in)))}};
  // Unlike "records", this ignores a "service" key and covers all services.
  if (cmd == "take_records") return {{"ok", true}, {"records", records_json(sim.take_requests())}};
  if (cmd == "clear_records") {
    sim.clear_records();
    return ok;
  }
  if (cmd == "pid") return {{"ok", true}, {"pid", static_cast<long long>(::getpid())}};
  throw std::invalid_argument("unknown command: " + cmd);
}

// The parameters are a pointer and a shared_ptr by value because a coroutine copies them into its
// frame: the connection stays alive across each co_await, while the simulator must outlive the
// coroutine.
asio::awaitable<void> serve_control(Simulator* sim, std::shared_ptr<net::TcpConnection> conn) {
  for (;;) {
    auto line = co_await conn->read_line(16 * 1024 * 1024);
    // Ends on a read error as well as on a result that holds no line.
    if (!line || !*line) co_return;
    auto reply = run_control_command(*sim, **line) + "\n";
    if (!co_await conn->write(reply)) co_return;
  }
}

}  // namespace

std::string run_control_command(Simulator& sim, const std::string& line) {
  try {
    // Indent -1 keeps the reply on one line and line breaks inside strings are escaped, so the
    // "\n" added by serve_control is the only one. The replace handler stops dump from throwing on
    // invalid UTF-8, which matters most in the catch block, where nothing would catch it. A
    // "refuse" without "service", for instance, gives "ok" false and the text of the JSON error.
    return run(sim, json::parse(line)).dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return json{{"ok", false}, {"error", e.what()}}.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

vantrel_iphone_lib::Result<std::unique_ptr<ControlServer>> ControlServer::start(Simulator& sim, std::uint16_t port) {
  Simulator* target = &sim;
  // Listens on loopback only and runs on the simulator's own executor. The handler keeps a plain
  // pointer, so the server must be stopped before the simulator goes away.
  auto server = net::TcpServer::start(sim.executor(), "127.0.0.1", port, [target](std::shared_ptr<net::TcpConnection> c) {
    return serve_control(target, std::move(c));
  });
  if (!server) return std::unexpected(server.error());
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(*server)));
}

}  // namespace service_sim
