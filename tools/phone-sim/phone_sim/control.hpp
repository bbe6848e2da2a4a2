#pragma once
// The control socket: lets a test that runs phone-sim as a separate process drive it. One JSON
// object per line in, one JSON object per line out, any number of commands per connection.
//
//   → {"cmd":"add_phone","version":"16.7"}        ← {"ok":true,"udid":"00008110-..."}
//   → {"cmd":"line_fault","command":"LIST","kind":"raw","text":"LIST","times":1}
//   ← {"ok":false,"error":"unknown udid: X"}       (for a command that fails)
//
// Commands: add_phone {udid,name,detail,version,product_type,boot_ms}; remove_phone {udid};
// replug {udid}; phones; phone {udid}; set_phone {udid, locked, pasteboard, boot_ms, name,
// version, product_type}; hide {udid, hidden}; line_fault {command, kind raw|fail|delay|stall|close,
// text | hex, ms, times}; agent_fault {udid, route, method, status, body, content_type, truncate,
// delay_ms, hang, drop, times}; refuse_agent {udid, count}; stall_agent {udid, on};
// clear_phone_faults {udid}; clear_faults; helper_listening {on}; records (each with time_ms and
// time_us since the epoch); take_records (the same, taken out of the recorder); counters;
// clear_records; pid (of the simulator's process).

#include <cstdint>
#include <memory>
#include <string>

#include "net/tcp_server.hpp"
#include "phone_sim/simulator.hpp"

namespace phone_sim {

// Runs one control command (the JSON text of one line) and answers the JSON text of the reply.
std::string run_control_command(Simulator& sim, const std::string& line);

class ControlServer {
 public:
  // Listens on `address`:`port` (0: a free port) on the simulator's own threads.
  static vantrel_iphone_lib::Result<std::unique_ptr<ControlServer>> start(Simulator& sim, const std::string& address,
                                                                          std::uint16_t port);
  std::uint16_t port() const { return server_->port(); }
  void stop() { server_->stop(); }

 private:
  explicit ControlServer(std::unique_ptr<vantrel_iphone_lib::net::TcpServer> server) : server_(std::move(server)) {}
  std::unique_ptr<vantrel_iphone_lib::net::TcpServer> server_;
};

}  // namespace phone_sim
