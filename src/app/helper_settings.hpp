#pragma once
// How start-up finds, checks and starts the device helper program. The defaults are the
// installation's; tests and the simulator set-up of scripts/run.sh change them through the
// environment:
//
//   VANTREL_HELPER_PORT=7400          the helper's service port (default 7320)
//   VANTREL_HELPER_CHANNEL_PORT=7401  its channel port, which must be free too (default 60105)
//   VANTREL_HELPER_ARGS="--phones=4"  more arguments after "start" and "--port=<port>"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::app {

struct HelperSettings {
  std::string job_name = "tethra";
  // Started by this bare name (the program's folder first, then PATH); the process check looks
  // for exactly this name.
  std::string exe = "tethra.exe";
  std::uint16_t port = 7320;
  std::uint16_t channel_port = 60105;
  std::vector<std::string> extra_args;

  // "start", "--port=<port>", then the extra arguments.
  std::vector<std::string> start_args() const;
};

// The settings with what the environment changes. An error names a variable whose value is not
// a port number (1 to 65535).
Result<HelperSettings> helper_settings_from_environment();

// Splits an argument list at blanks (no quoting).
std::vector<std::string> split_args(std::string_view text);

}  // namespace vantrel_iphone_lib::app
