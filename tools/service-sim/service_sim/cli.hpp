#pragma once
// The command line of service-sim:
//   service-sim [--write-settings FILE] [--follow PROGRAM] [--control-port C] [--threads T]
//               [--port-account P] [--port-cloud P] [--port-api P] [--port-management P]
//               [--port-public P]
//   service-sim --real-services FILE
// Options take their value as the next argument or after "=".
//   --write-settings  writes the program's services.toml for this run (mode 0600), the CA beside it
//   --follow          ends once no process runs PROGRAM (an absolute path) any more
//   --real-services   prints the services FILE names on other hosts than this machine's loopback,
//                     one "<service> <address>" per line, and exits: 0 when there are some, 1 when
//                     there are none, 2 when FILE cannot be read

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service_sim/material.hpp"

namespace service_sim {

struct CliOptions {
  std::optional<std::string> write_settings;
  std::optional<std::string> follow;
  std::optional<std::string> real_services;
  std::uint16_t control_port = 0;
  unsigned threads = 2;
  std::map<Service, std::uint16_t> ports;
  bool help = false;
};

Result<CliOptions> parse_cli(const std::vector<std::string>& args);
std::string cli_usage();

// The addresses of a settings file that name another host than 127.0.0.1, ::1 or localhost,
// as "<service> <address>" lines.
Result<std::vector<std::string>> real_services(const std::string& settings_file);

}  // namespace service_sim
