/*
 * Turns the command line into CliOptions and lists the services in a settings file that are not on
 * loopback. parse_cli walks the arguments once, splits "--name=value" where needed, and stops at
 * the first error. Numbers pass through number, which checks the range before parse_cli narrows
 * them. real_services takes each address through host_of, so that the comparison sees a bare
 * lower-case host.
 */
#include "service_sim/cli.hpp"

#include <charconv>

#include <curl/curl.h>
#include <fmt/format.h>

#include "service_sim/simulator.hpp"

namespace service_sim {

using vantrel_iphone_lib::fail;
using vantrel_iphone_lib::failf;
namespace services = vantrel_iphone_lib::config::services;

namespace {

Result<unsigned long> number(const std::string& option, const std::string& text, unsigned long max) {
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "80x", "-1" and an empty text fail, as does 65536 with a
  // maximum of 65535. This check is what makes the casts in parse_cli lossless.
  if (ec != std::errc() || end != text.data() + text.size() || value > max)
    return failf("{} wants a number up to {}, not \"{}\"", option, max, text);
  return value;
}

std::string host_of(const std::string& address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  // An address libcurl cannot parse comes back whole, so real_services lists it unless the text
  // itself is a loopback name.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return address;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return address;
  std::string out(host);
  curl_free(host);
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<CliOptions> parse_cli(const std::vector<std::string>& args) {
  CliOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    // Splits at the first "=", so a value may contain more of them: "--follow=/a=b" gives "/a=b".
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    auto value = [&]() -> Result<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return failf("{} wants a value", arg);
      // Moves the loop index past the value. The next argument is taken whatever it looks like,
      // even if it starts with "--".
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    // Fetched before the name is checked, so an unknown option at the very end is reported as
    // wanting a value.
    auto v = value();
    if (!v) return std::unexpected(v.error());
    if (arg == "--write-settings") {
      o.write_settings = *v;
    } else if (arg == "--follow") {
      if (!v->starts_with('/')) return failf("--follow wants an absolute path, not \"{}\"", *v);
      o.follow = *v;
    } else if (arg == "--real-services") {
      o.real_services = *v;
    } else if (arg == "--control-port") {
      auto n = number(arg, *v, 65535);
      if (!n) return std::unexpected(n.error());
      o.control_port = static_cast<std::uint16_t>(*n);
    } else if (arg == "--threads") {
      auto n = number(arg, *v, 64);
      if (!n || *n == 0) return failf("--threads wants a number from 1 to 64, not \"{}\"", *v);
      o.threads = static_cast<unsigned>(*n);
    } else if (arg.starts_with("--port-")) {
      // 7 is the length of "--port-", so "--port-api" looks up "api".
      auto service = service_from_name(std::string_view(arg).substr(7));
      if (!service) return failf("unknown option {}", arg);
      auto n = number(arg, *v, 65535);
      if (!n) return std::unexpected(n.error());
      o.ports[*service] = static_cast<std::uint16_t>(*n);
    } else {
      return failf("unknown option {}", arg);
    }
  }
  return o;
}

std::string cli_usage() {
  return "usage: service-sim [--write-settings FILE] [--follow PROGRAM] [--control-port C] [--threads T]\n"
         "                   [--port-account P] [--port-cloud P] [--port-api P] [--port-management P]\n"
         "                   [--port-public P]\n"
         "       service-sim --real-services FILE\n";
}

Result<std::vector<std::string>> real_services(const std::string& settings_file) {
  auto settings = services::read_settings(settings_file);
  if (!settings) return std::unexpected(settings.error());
  std::vector<std::string> out;
  for (auto s : all_services()) {
    const auto& address = settings->address(s);
    if (address.empty()) continue;
    auto host = host_of(address);
    // libcurl keeps the brackets around an IPv6 host, hence both spellings of ::1.
    if (host != "127.0.0.1" && host != "localhost" && host != "[::1]" && host != "::1")
      out.push_back(fmt::format("{} {}", services::setting_name(s), address));
  }
  return out;
}

}  // namespace service_sim
