/*
 * Backs the start-up sequence and thin helpers over the platform layer. A second start gathers its
 * working directory and arguments, packs them into one text and sends that over the
 * single-instance socket; the running instance listens on the same socket and passes them to its
 * handler. Both sides must agree on the socket name and on the hand-over tag.
 */
#include "utils/os_helpers.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/elevation.hpp"
#include "platform/message_box.hpp"
#include "platform/ports.hpp"
#include "platform/process.hpp"

namespace vantrel_iphone_lib::utils {

namespace {

// Empty also for a directory whose name is not valid UTF-8: replacing bytes, as is done for
// arguments, would yield a path that names some other place.
std::string working_directory_text() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  std::string text = cwd.string();
  return str_util::is_valid_utf8(text) ? text : std::string();
}

// The kernel ends each argument with a NUL, so "app\0-x\0" gives "app" at 0 to 3 and "-x" at 4 to
// 6; start then equals the size and no empty argument is added at the end. Empty arguments in
// between are kept.
std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream raw;
  raw << in.rdbuf();
  std::string text = raw.str();
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(str_util::to_utf8_lossy(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
  return args;
}

}  // namespace

std::string instance_class_name() { return fmt::format("{}-sic", kAppIdentifier); }

bool is_elevated() { return platform::is_elevated(); }

void relaunch_elevated() {
  auto exe = platform::executable_path();
  if (!exe) {
    std::fprintf(stderr, "Failed to elevate privileges: %d\n", ENOENT);
    return;
  }
  auto started = platform::start_elevated(*exe);
  // Reached only once the elevated start succeeded; after a failure this process keeps running.
  if (started) std::exit(0);
  std::fprintf(stderr, "Failed to elevate privileges: %d\n", started.error().code);
}

bool forward_to_running_instance() {
  auto socket = platform::single_instance::socket_path(instance_class_name());
  if (!socket) return false;
  std::string text = platform::single_instance::hand_over_text(working_directory_text(), command_line());
  auto sent = platform::single_instance::send(*socket, kHandOverTag, text);
  // A receiver that took the connection but did not confirm still is a running instance.
  return !sent || *sent;
}

Result<std::unique_ptr<platform::single_instance::Server>> listen_for_second_instance(
    SecondInstanceHandler on_second_instance) {
  auto socket = platform::single_instance::socket_path(instance_class_name());
  if (!socket) return std::unexpected(socket.error());
  return platform::single_instance::Server::listen(
      *socket, [handler = std::move(on_second_instance)](const platform::single_instance::Message& m) {
        // Messages under another tag are dropped without reaching the handler.
        if (m.tag == kHandOverTag) handler(m.args(), m.working_directory());
      });
}

void show_error_box(std::string_view text, std::string_view caption) {
  platform::MessageBox box;
  box.text = std::string(text);
  box.caption = std::string(caption);
  platform::show_message_box(box);
}

bool is_port_free(std::uint16_t port) { return platform::is_port_free(port); }

Result<std::uint16_t> pick_free_port() { return platform::pick_free_port(); }

Result<std::shared_ptr<platform::KillOnCloseJob>> create_kill_on_close_job() {
  return platform::KillOnCloseJob::create();
}

Result<platform::RegistryKey::Opened> open_registry_key() {
  return platform::RegistryKey::open_or_create(std::string(kRegistryKey));
}

}  // namespace vantrel_iphone_lib::utils
