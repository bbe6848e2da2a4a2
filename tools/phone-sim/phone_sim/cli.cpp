/*
 * Turns the argument list into a CliOptions, starting from its defaults and stopping at the first
 * argument it can't accept. parse_cli handles bare words and flags first, then splits the rest
 * into name and value, and parse_number checks the numeric ones. A repeated option overwrites the
 * earlier one.
 */
#include "phone_sim/cli.hpp"

#include <charconv>

namespace phone_sim {

using vantrel_iphone_lib::failf;

namespace {

template <class T>
bool parse_number(const std::string& text, T& out, T min, T max) {
  // Parsing into the widest type first lets the range check see the real number: 70000 for a
  // 16-bit port is refused, not wrapped to 4464.
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end pointer must reach the end of the text, so "80x" fails, as do "" and "-1".
  if (ec != std::errc() || p != text.data() + text.size() || v < min || v > max) return false;
  out = static_cast<T>(v);
  return true;
}

}  // namespace

std::string cli_usage() {
  return "usage: phone-sim [start] [--port P] [--phones N] [--ios V] [--boot-ms B] [--strict]\n"
         "                 [--control-port C] [--lookup-port L] [--threads T] [--reboot-ms R]\n"
         "                 [--frame-mark]\n";
}

vantrel_iphone_lib::Result<CliOptions> parse_cli(const std::vector<std::string>& args) {
  CliOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "start") continue;
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      continue;
    }
    if (arg == "--strict") {
      o.strict = true;
      continue;
    }
    if (arg == "--frame-mark") {
      o.frame_mark = true;
      continue;
    }
    std::string name = arg, value;
    // Splits at the first "=" only, so "--ios=a=b" yields the value "a=b".
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else {
      if (!arg.starts_with("--")) return failf("unexpected argument: {}", arg);
      if (i + 1 >= args.size()) return failf("{} needs a value", arg);
      // The next argument is taken whatever it looks like: "--port --strict" reports an invalid
      // value for --port.
      value = args[++i];
    }
    bool ok = true;
    if (name == "--port") ok = parse_number<std::uint16_t>(value, o.port, 0, 65535);
    else if (name == "--phones") ok = parse_number<unsigned>(value, o.phones, 0, 10000);
    else if (name == "--ios") ok = !value.empty(), o.ios = value;
    else if (name == "--boot-ms") ok = parse_number<unsigned>(value, o.boot_ms, 0, 3600000);
    else if (name == "--control-port") ok = parse_number<std::uint16_t>(value, o.control_port, 0, 65535);
    else if (name == "--lookup-port") ok = parse_number<std::uint16_t>(value, o.lookup_port, 0, 65535);
    else if (name == "--threads") ok = parse_number<unsigned>(value, o.threads, 1, 64);
    else if (name == "--reboot-ms") ok = parse_number<unsigned>(value, o.reboot_ms, 0, 3600000);
    else return failf("unknown option: {}", name);
    if (!ok) return failf("invalid value for {}: {}", name, value);
  }
  return o;
}

}  // namespace phone_sim
