#pragma once
// The command line of phone-sim:
//   phone-sim [start] [--port P] [--phones N] [--ios V] [--boot-ms B] [--strict]
//             [--control-port C] [--lookup-port L] [--threads T] [--reboot-ms R] [--frame-mark]
// Options take their value as the next argument or after "=" (--port=7320), the form the
// program uses when it starts the helper ("start --port=7320").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace phone_sim {

struct CliOptions {
  std::uint16_t port = 7320;
  unsigned phones = 0;
  std::optional<std::string> ios;  // every phone's version; a mix of 17, 16 and 14 when absent
  unsigned boot_ms = 0;
  bool strict = false;
  bool frame_mark = false;  // every stream frame carries its number as a strip of blocks
  std::uint16_t control_port = 0;  // 0: a free port
  unsigned threads = 2;
  unsigned reboot_ms = 2000;
  std::uint16_t lookup_port = 0;  // 0: a free port
  bool help = false;
};

vantrel_iphone_lib::Result<CliOptions> parse_cli(const std::vector<std::string>& args);
std::string cli_usage();

}  // namespace phone_sim
