// phone-sim: a device helper with simulated phones behind it, for demos and for tests that run it
// as a separate process. Prints one ready line, then serves until SIGINT or SIGTERM.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "phone_sim/cli.hpp"
#include "phone_sim/control.hpp"
#include "phone_sim/simulator.hpp"

namespace {

// Grows the descriptor table to its limit while this process still has one thread. Linux grows
// it on demand, and in a process with several threads each growth waits for an RCU grace period,
// tens of milliseconds in which every thread opening a socket stalls: a wall of agents answering
// at once stalled the first time its connections crossed 1024 descriptors.
void grow_descriptor_table() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 2) return;
  int highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536) - 1);
  int any = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (any < 0) return;
  if (highest > any && ::dup2(any, highest) == highest) ::close(highest);
  ::close(any);
}

}  // namespace

int main(int argc, char** argv) {
  grow_descriptor_table();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cli = phone_sim::parse_cli(args);
  if (!cli) {
    std::cerr << "phone-sim: " << cli.error().message << "\n" << phone_sim::cli_usage();
    return 2;
  }
  if (cli->help) {
    std::cout << phone_sim::cli_usage();
    return 0;
  }
  phone_sim::SimOptions options;
  options.helper_port = cli->port;
  options.strict = cli->strict;
  options.frame_mark = cli->frame_mark;
  options.threads = cli->threads;
  options.reboot_time = std::chrono::milliseconds(cli->reboot_ms);
  options.lookup_port = cli->lookup_port;
  auto sim = phone_sim::Simulator::start(options);
  if (!sim) {
    std::cerr << "phone-sim: " << sim.error().message << "\n";
    return 1;
  }
  static const char* mix[] = {"17.2", "16.7", "14.8"};
  static const char* types[] = {"iPhone14,2", "iPhone12,1", "iPhone15,2", "iPhone10,1"};
  for (unsigned i = 0; i < cli->phones; ++i) {
    phone_sim::PhoneSpec spec;
    spec.version = cli->ios ? *cli->ios : mix[i % 3];
    spec.product_type = types[i % 4];
    spec.boot_delay = std::chrono::milliseconds(cli->boot_ms);
    (*sim)->add_phone(spec);
  }
  auto control = phone_sim::ControlServer::start(**sim, "127.0.0.1", cli->control_port);
  if (!control) {
    std::cerr << "phone-sim: control socket: " << control.error().message << "\n";
    return 1;
  }
  std::cout << fmt::format("phone-sim ready: helper 127.0.0.1:{} control 127.0.0.1:{} lookup 127.0.0.1:{} phones {}{}\n",
                           (*sim)->helper_port(), (*control)->port(), (*sim)->lookup_port(), cli->phones,
                           cli->strict ? " strict" : "")
            << std::flush;

  boost::asio::io_context signals_io;
  boost::asio::signal_set signals(signals_io, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  signals_io.run();
  (*control)->stop();
  (*sim)->stop();
  return 0;
}
