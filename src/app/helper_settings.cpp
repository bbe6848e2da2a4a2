/*
 * Builds the helper's start-up settings by laying environment values over the defaults, and turns
 * them into its argument list. Both ports are checked strictly and a bad one stops the reading
 * with an error, while the extra arguments are split at blanks and taken as they are.
 */
#include "app/helper_settings.hpp"

#include <charconv>
#include <cstdlib>

namespace vantrel_iphone_lib::app {

namespace {

// An unset or empty variable counts as not given and keeps the default already in port. On an
// error port is left untouched as well.
Result<void> read_port(const char* variable, std::uint16_t& port) {
  const char* value = std::getenv(variable);
  if (!value || !*value) return {};
  std::string_view text(value);
  unsigned number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The end test requires the whole text to be a number: "7400x" parses as 7400 but stops before
  // the x and is refused. "70000" fits the wider unsigned and fails the range test, which must
  // come before the narrowing cast, since that would turn it into 4464.
  if (ec != std::errc() || end != text.data() + text.size() || number == 0 || number > 65535)
    return failf("{} is not a port number: {}", variable, text);
  port = static_cast<std::uint16_t>(number);
  return {};
}

}  // namespace

// With port 7400 and the extra argument "--phones=4" this gives "start", "--port=7400",
// "--phones=4". The channel port is not passed on here.
std::vector<std::string> HelperSettings::start_args() const {
  std::vector<std::string> args{"start", "--port=" + std::to_string(port)};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return args;
}

// Runs of blanks yield no empty arguments, and quote marks are ordinary characters, so a quoted "a
// b" becomes two arguments that each keep one quote mark.
std::vector<std::string> split_args(std::string_view text) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    // After trailing blanks, start equals the text's length and nothing is added; the same test
    // makes a text of blanks alone give an empty list.
    if (i > start) args.emplace_back(text.substr(start, i - start));
  }
  return args;
}

// The ports are read in turn and the first bad one ends the reading, so the error names one
// variable even if both are wrong. Each call reads the environment afresh.
Result<HelperSettings> helper_settings_from_environment() {
  HelperSettings settings;
  if (auto read = read_port("VANTREL_HELPER_PORT", settings.port); !read)
    return std::unexpected(read.error());
  if (auto read = read_port("VANTREL_HELPER_CHANNEL_PORT", settings.channel_port); !read)
    return std::unexpected(read.error());
  if (const char* args = std::getenv("VANTREL_HELPER_ARGS")) settings.extra_args = split_args(args);
  return settings;
}

}  // namespace vantrel_iphone_lib::app
