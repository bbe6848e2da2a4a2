#pragma once
// The control socket: lets a test or a script that runs service-sim as a separate process drive
// it. One JSON object per line in, one JSON object per line out.
//
//   → {"cmd":"fault","service":"account","path":"/clientLogin","status":502,"times":1}
//   ← {"ok":true}
//   ← {"ok":false,"error":"unknown service: x"}        (for a command that fails)
//
// Commands:
//   scenario                          the demo account and the verification code
//   settings                          the five base addresses and the CA file
//   add_account {user_name, password, phone_number, real_name, identify_num}
//   set_update {which: version|rascal, down_load_url, update_app, rascal_update, forced_update, version}
//   set_time_offset {ms}              the service clock's offset
//   set_system_config {key, value}
//   fault {service, path ("*": all), method, status, body, delay_ms, stall, close, truncate,
//          hex: odd|not_hex|upper|mixed, other_key, cipher_bytes, times}
//   clear_faults; refuse {service, count}
//   events_script {steps: [{pause_ms, chunk}], heartbeat_ms, heartbeat_chunk}
//   staff_reply {ticket_id, content, reply_to}   a reply of the person in charge, pushed as ticket_reply
//   add_notice {notice: {SourceId, SourceType, NoticeTime, Title, Content, IsForce}, push (true)}
//   push_event {chunk}; drop_events {cut}; end_events; stall_events {on}; event_streams
//   bad_gateway {times}               "/events" answered 502 with the body "Bad Gateway"
//   archive {name, entries: [{name | name_hex, data | data_hex | elf_version, method, encrypted,
//            crc, kind: file|directory|symlink, mode}]}      → {"url": ...}
//   records {service}; take_records {service}; clear_records; pid

#include <cstdint>
#include <memory>
#include <string>

#include "net/tcp_server.hpp"
#include "service_sim/simulator.hpp"

namespace service_sim {

// Runs one control command (the JSON text of one line) and answers the JSON text of the reply.
std::string run_control_command(Simulator& sim, const std::string& line);

class ControlServer {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port) on the simulator's own threads.
  static vantrel_iphone_lib::Result<std::unique_ptr<ControlServer>> start(Simulator& sim, std::uint16_t port);
  std::uint16_t port() const { return server_->port(); }
  void stop() { server_->stop(); }

 private:
  explicit ControlServer(std::unique_ptr<vantrel_iphone_lib::net::TcpServer> server) : server_(std::move(server)) {}
  std::unique_ptr<vantrel_iphone_lib::net::TcpServer> server_;
};

}  // namespace service_sim
