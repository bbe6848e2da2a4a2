// service-sim: the maker's web services on this machine, for demos, scripts/run.sh and tests that
// run it as a separate process. Prints a ready line and the demo account, then serves until
// SIGINT or SIGTERM, or until the program it follows has ended.
#include <csignal>
#include <filesystem>
#include <iostream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "service_sim/cli.hpp"
#include "service_sim/control.hpp"
#include "service_sim/follow.hpp"
#include "service_sim/scenario.hpp"
#include "service_sim/simulator.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Checks every half second whether the program still runs; the first look waits up to a minute
// for it to appear (it starts right after the simulator).
void follow(asio::io_context& io, asio::steady_timer& timer, const std::string& program, bool seen,
            std::chrono::steady_clock::time_point give_up) {
  // One shot per call: the handler arms the timer again by calling follow, so there is one pending
  // wait at a time. The timer and io_context are held by reference and must outlive it.
  timer.expires_after(500ms);
  timer.async_wait([&io, &timer, program, seen, give_up](const boost::system::error_code& ec) {
    if (ec) return;
    bool runs = service_sim::program_runs(program);
    // A program seen once ends the run at the first look that misses it. One not seen yet gets
    // until give_up: if it appears after 3 seconds, seen stays true from then on and the deadline
    // no longer matters.
    if ((seen && !runs) || (!seen && !runs && std::chrono::steady_clock::now() > give_up)) {
      std::cout << fmt::format("service-sim: {} has ended; stopping\n", program) << std::flush;
      io.stop();
      return;
    }
    follow(io, timer, program, seen || runs, give_up);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cli = service_sim::parse_cli(args);
  if (!cli) {
    std::cerr << "service-sim: " << cli.error().message << "\n" << service_sim::cli_usage();
    return 2;
  }
  if (cli->help) {
    std::cout << service_sim::cli_usage();
    return 0;
  }
  // This mode only reads the settings file and leaves before any server starts. Status 1 means an
  // empty list here, so scripts must tell it from 2, the failure to read.
  if (cli->real_services) {
    auto found = service_sim::real_services(*cli->real_services);
    if (!found) {
      std::cerr << "service-sim: " << found.error().message << "\n";
      return 2;
    }
    for (const auto& line : *found) std::cout << line << "\n";
    return found->empty() ? 1 : 0;
  }

  service_sim::SimOptions options;
  options.ports = cli->ports;
  options.threads = cli->threads;
  auto sim = service_sim::Simulator::start(std::move(options));
  if (!sim) {
    std::cerr << "service-sim: " << sim.error().message << "\n";
    return 1;
  }
  // The control server works on the simulator by reference, so the simulator has to start first
  // and stay alive until control has stopped.
  auto control = service_sim::ControlServer::start(**sim, cli->control_port);
  if (!control) {
    std::cerr << "service-sim: control socket: " << control.error().message << "\n";
    return 1;
  }
  // Written before the ready line, so whoever waits for that line finds the settings file in
  // place.
  if (cli->write_settings) {
    if (auto written = (*sim)->write_settings(*cli->write_settings); !written) {
      std::cerr << "service-sim: " << written.error().message << "\n";
      return 1;
    }
  }
  using service_sim::Service;
  std::cout << fmt::format("service-sim ready: account {} cloud {} api {} management {} public {} control 127.0.0.1:{}\n",
                           (*sim)->base_url(Service::account), (*sim)->base_url(Service::cloud),
                           (*sim)->base_url(Service::api), (*sim)->base_url(Service::management),
                           (*sim)->base_url(Service::public_service), (*control)->port());
  (*sim)->with_scenario([](service_sim::Scenario& s) {
    std::cout << fmt::format("service-sim: demo account {} password {}; verification code {}\n", s.demo_user,
                             s.demo_password, s.verification_code);
  });
  if (cli->write_settings)
    std::cout << fmt::format("service-sim: wrote {} (mode 0600)\n", *cli->write_settings);
  // Output into a pipe is buffered; without the flush a waiting parent process might not see the
  // ready line while io.run() blocks.
  std::cout << std::flush;

  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // This pending wait also keeps io.run() from returning at once when no program is followed.
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  asio::steady_timer timer(io);
  if (cli->follow) {
    std::error_code ec;
    // weakly_canonical resolves links and dots yet accepts a path that does not exist so far. If
    // it fails, the path is used as given.
    auto program = std::filesystem::weakly_canonical(*cli->follow, ec);
    follow(io, timer, ec ? *cli->follow : program.string(), false, std::chrono::steady_clock::now() + 60s);
  }
  // Blocks the main thread until a signal or follow stops io. Control is then stopped before the
  // simulator its commands act on.
  io.run();
  (*control)->stop();
  (*sim)->stop();
  return 0;
}
