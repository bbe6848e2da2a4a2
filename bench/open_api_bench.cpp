// open-api-bench: the Open API server in this process on a free port, N script clients on threads
// of their own, each with one request in flight: {"action":"nosuch"}, which the server answers at
// once with {"code":10001,"message":"无效的action","data":null}. Any other answer fails the run.
// After a warm-up it counts round trips for a while and prints one line per N:
//
//   open-api N=<n> rps=<round trips per second> p50_us=<> p99_us=<> rss_mib=<peak RSS>
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_BENCH=ON
//   cmake --build build/bench --target open-api-bench && build/bench/bench/open-api-bench
//
// Options: --n N (one client count, in this process), --seconds S (10), --warmup S (1),
// --threads T (the server's runtime threads; default as the program: the number of cores).
// Without --n it runs 1, 16 and 64, each in a fresh child process (so that each peak RSS is its
// own), and prints their lines last.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "open_api/connection.hpp"
#include "raw_ws.hpp"
#include "utils/runtime.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace connection = vantrel_iphone_lib::open_api::connection;

constexpr std::string_view kRequest = R"({"action":"nosuch"})";
constexpr std::string_view kAnswer = R"({"code":10001,"message":"无效的action","data":null})";

struct Options {
  int n = 0;
  double seconds = 10;
  double warmup = 1;
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
};

double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}

// One client count in this process. Returns the exit code.
int run_one(const Options& options) {
  auto& runtime = vantrel_iphone_lib::runtime::program();
  runtime.start(options.threads);
  connection::Settings settings;
  settings.port = 0;
  auto api = connection::OpenApi::create(runtime.executor(), settings);
  if (auto started = api.open_api_ws_connect(); !started) {
    std::cerr << "open-api-bench: the server did not start: " << started.error().message << "\n";
    return 1;
  }
  const auto port = *api.port();

  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::vector<std::vector<std::uint32_t>> samples(options.n);
  std::vector<std::thread> clients;
  for (int i = 0; i < options.n; ++i) {
    clients.emplace_back([&, i] {
      try {
        auto ws = vantrel_test::RawWs::connect(port);
        auto& mine = samples[i];
        mine.reserve(1 << 20);
        while (!stop.load(std::memory_order_relaxed)) {
          auto begin = Clock::now();
          if (!ws->send_text(kRequest)) throw std::runtime_error("the request could not be sent");
          auto answer = ws->read_text(std::chrono::seconds(10));
          auto took = Clock::now() - begin;
          if (answer != kAnswer) throw std::runtime_error("unexpected answer: " + answer.value_or("(none)"));
          if (measuring.load(std::memory_order_relaxed))
            mine.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
        }
      } catch (const std::exception& e) {
        std::cerr << "open-api-bench: client " << i << ": " << e.what() << "\n";
        failed = true;
        stop = true;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(options.warmup));
  measuring = true;
  auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  measuring = false;
  auto elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  stop = true;
  for (auto& c : clients) c.join();
  if (failed) return 1;

  std::vector<std::uint32_t> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  if (all.empty()) {
    std::cerr << "open-api-bench: no round trip completed\n";
    return 1;
  }
  std::sort(all.begin(), all.end());
  auto at = [&all](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
  std::cout << fmt::format("open-api N={} rps={:.0f} p50_us={} p99_us={} rss_mib={:.1f}", options.n,
                           all.size() / elapsed, at(0.50), at(0.99), peak_rss_mib())
            << std::endl;
  // The server's tasks still hold sockets; the process ends here without tearing them down.
  std::_Exit(0);
}

// Runs this program again with --n and returns its output line; empty when it failed.
std::string run_child(const Options& options, int n) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::vector<std::string> args = {"/proc/self/exe", "--n", std::to_string(n), "--seconds",
                                   std::to_string(options.seconds), "--warmup", std::to_string(options.warmup),
                                   "--threads", std::to_string(options.threads)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (spawned == 0) {
    char buffer[4096];
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--n") options.n = std::stoi(value);
    else if (name == "--seconds") options.seconds = std::stod(value);
    else if (name == "--warmup") options.warmup = std::stod(value);
    else if (name == "--threads") options.threads = static_cast<unsigned>(std::stoul(value));
    else {
      std::cerr << "usage: open-api-bench [--n N] [--seconds S] [--warmup S] [--threads T]\n";
      return 2;
    }
  }
  if (options.n > 0) return run_one(options);

  std::vector<std::string> lines;
  for (int n : {1, 16, 64}) {
    auto line = run_child(options, n);
    if (line.empty()) {
      std::cerr << "open-api-bench: the run with N=" << n << " failed\n";
      return 1;
    }
    std::cerr << line << "\n";  // progress
    lines.push_back(line);
  }
  for (const auto& line : lines) std::cout << line << "\n";
  return 0;
}
