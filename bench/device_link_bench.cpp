// device-link-bench: the device link end to end against phone-sim, with a WebSocket client in the
// page's role. For each wall size it measures, in one run:
//   1. the time from the client center's start until every phone is announced with its stream;
//   2. a tap sent on the WebSocket until phone-sim receives the agent request (p50, p99), beside
//      a bare HTTP request from here to the same simulated agent (the floor), and their ratio;
//   3. one key event for every phone sent back to back, until the last agent request arrives,
//      beside the floor of that fan-out: the same agent requests sent at once from here, with the
//      agent client's connection policy, without the device link in between;
//   4. this process's CPU time and peak memory over an idle period with every phone connected.
// The bare requests of 2 and 3 go out as the agent client sends (kept connections when it keeps
// them, a pool of their own), so that the ratios say what the device link adds.
// phone-sim runs as a process of its own, so that its CPU and memory are not counted; each wall
// size runs in a fresh child process of this program, so that none inherits another's memory.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_BENCH=ON
//   cmake --build build/bench --target device-link-bench && build/bench/bench/device-link-bench
//
// Options: --n N (one wall size, in this process), --taps T (2000), --rounds R (50),
// --idle-seconds S (30). Without --n it runs 10, 100 and 200 and prints their summaries last.
//
// Under callgrind each measured stage's instructions go to a dump of their own, named after the
// stage (announce, taps, floor_taps, fanout, floor_fanout, idle), so that the CPU cost of a tap or
// a key event can be counted where wall-clock figures are moved by the machine's load; the
// helper's list is asked for once an hour there (see run_wall). bench/device-link-instructions.sh
// runs it and prints the program's instructions per tap, key event and bare request.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apple/api.hpp"
#include "apple/client/offline.hpp"
#include "apple/client_center/client_center.hpp"
#include "apple/tethra.hpp"
#include "net/http_client.hpp"
#include "net/http_pool.hpp"
#include "page_client.hpp"
#include "store/client.hpp"
#include "store/device_record.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define STAGE_BEGIN() CALLGRIND_ZERO_STATS
#define STAGE_DONE(name) CALLGRIND_DUMP_STATS_AT(name)
#define UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define STAGE_BEGIN() ((void)0)
#define STAGE_DONE(name) ((void)0)
#define UNDER_VALGRIND() false
#endif

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace cc = vantrel_iphone_lib::apple::client_center;
namespace client = vantrel_iphone_lib::apple::client;
namespace tethra = vantrel_iphone_lib::apple::tethra;
namespace net = vantrel_iphone_lib::net;
namespace store = vantrel_iphone_lib::store;
namespace runtime = vantrel_iphone_lib::runtime;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class T>
T block_on(asio::awaitable<T> task, std::chrono::seconds limit = 60s,
           asio::any_io_executor executor = runtime::program().executor()) {
  auto future = asio::co_spawn(executor, std::move(task), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("a step did not end in time");
  return future.get();
}

pid_t g_sim_pid = -1;  // ended with this program, however it ends

[[noreturn]] void die(const std::string& why) {
  std::cerr << "device-link-bench: " << why << std::endl;
  if (g_sim_pid > 0) kill(g_sim_pid, SIGKILL);
  std::exit(1);
}

// ---------------------------------------------------------------- phone-sim, a process of its own

struct Sim {
  pid_t pid = -1;
  std::uint16_t helper = 0, control = 0;
};

// A child process whose standard output is read through `out`.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawn_reading_output(const std::string& path, std::vector<std::string> args) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  int spawned = posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) die("cannot start " + path);
  child.out = fds[0];
  return child;
}

Sim start_sim(int phones) {
  std::string path = std::string(VANTREL_BINARY_DIR) + "/tools/phone-sim/phone-sim";
  auto child = spawn_reading_output(
      path, {path, "--port", "0", "--phones", std::to_string(phones), "--boot-ms", "0", "--threads", "4"});
  Sim sim;
  sim.pid = child.pid;
  g_sim_pid = sim.pid;
  std::string ready;
  for (char c; read(child.out, &c, 1) == 1 && c != '\n';) ready.push_back(c);
  close(child.out);
  std::smatch m;
  if (!std::regex_search(ready, m, std::regex("helper 127\\.0\\.0\\.1:(\\d+) control 127\\.0\\.0\\.1:(\\d+)")))
    die("phone-sim did not start: " + ready);
  sim.helper = static_cast<std::uint16_t>(std::stoi(m[1]));
  sim.control = static_cast<std::uint16_t>(std::stoi(m[2]));
  return sim;
}

void stop_sim(const Sim& sim) {
  kill(sim.pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(sim.pid, nullptr, WNOHANG) == sim.pid) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(sim.pid, SIGKILL);
  waitpid(sim.pid, nullptr, 0);
}

// The simulator's control socket: one JSON command per line, one answer per line.
class Control {
 public:
  explicit Control(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  json ask(const json& command) {
    auto line = command.dump() + "\n";
    asio::write(socket_, asio::buffer(line));
    asio::read_until(socket_, buffer_, '\n');
    std::istream in(&buffer_);
    std::string answer;
    std::getline(in, answer);
    auto j = json::parse(answer);
    if (!j.value("ok", false)) die("control: " + answer);
    return j;
  }
  std::size_t count(const std::string& key) {
    auto counters = ask({{"cmd", "counters"}})["counters"];
    return counters.contains(key) ? counters[key].get<std::size_t>() : 0;
  }
  // Waits until phone-sim has received `expected` requests of the kind. Only the next step waits
  // for this: the figures come from phone-sim's arrival times. Each look costs phone-sim a
  // command on the threads that serve the requests being measured, so it looks once a
  // millisecond, not more.
  void await_count(const std::string& key, std::size_t expected) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (count(key) < expected) {
      if (std::chrono::steady_clock::now() > deadline)
        die(fmt::format("phone-sim got {} of {} {}", count(key), expected, key));
      std::this_thread::sleep_for(1ms);
    }
  }
  // Arrival times of the agent requests on `route`, per phone, in order.
  std::map<std::string, std::vector<std::int64_t>> arrivals(const std::string& route) {
    std::map<std::string, std::vector<std::int64_t>> out;
    auto records = ask({{"cmd", "records"}});
    for (const auto& r : records["agent_requests"])
      if (r["route"] == route) out[r["udid"].get<std::string>()].push_back(r["time_us"].get<std::int64_t>());
    return out;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  asio::streambuf buffer_;
};

// ---------------------------------------------------------------- the page's side

// The page's WebSocket (a plain socket with a reader thread of its own, page_client.hpp); a send
// answers when its write began.
class Page {
 public:
  Page(std::uint16_t port, std::function<void(const std::string&)> on_text)
      : client_(open(port, std::move(on_text))) {}
  std::int64_t send(const std::vector<std::string>& texts) {
    auto at = client_->send(texts);
    if (!at) die("page write failed");
    return *at;
  }
  void close() { client_->close(); }

 private:
  static std::unique_ptr<soak::PageClient> open(std::uint16_t port, std::function<void(const std::string&)> on_text) {
    try {
      return std::make_unique<soak::PageClient>(port, std::move(on_text));
    } catch (const std::exception& e) {
      die(e.what());
    }
  }
  std::unique_ptr<soak::PageClient> client_;
};

struct PageState {
  std::mutex mutex;
  std::set<std::string> announced;  // phones announced with a stream address
  std::int64_t all_announced_us = 0;
  std::size_t expected = 0;

  void on_frame(const std::string& text) {
    auto split = text.find("&&");
    if (split == std::string::npos || split + 2 == text.size()) return;
    auto frame = json::parse(text.substr(0, split), nullptr, false);
    if (!frame.is_object()) return;
    std::lock_guard lock(mutex);
    if (announced.insert(frame.value("serial", "")).second && announced.size() == expected) all_announced_us = now_us();
  }
};

std::string key_event_text(const std::string& serial, const std::vector<std::uint8_t>& bytes) {
  json e = {{"code", 0},      {"serial", serial}, {"size_scale", 0}, {"bit_rate", 0}, {"screen_model", 0},
            {"fps_model", 0}, {"delay", 0},      {"screen_off", 2}, {"event", bytes}};
  return e.dump();
}

std::vector<std::uint8_t> touch(std::uint8_t action) {
  std::vector<std::uint8_t> b(32, 0);
  b[0] = 2;
  b[1] = action;
  b[2] = 0x12, b[3] = 0x34, b[4] = 0x56, b[5] = 0x78, b[6] = 0x87, b[7] = 0x65, b[8] = 0x43, b[9] = 0x21;
  b[13] = 50;   // x
  b[17] = 50;   // y
  b[19] = 100;  // picture 100 × 100
  b[21] = 100;
  return b;
}

std::vector<std::uint8_t> key_a() { return {0, 0, 0, 0, 0, 29, 0, 0, 0, 0, 0, 0, 0, 0}; }

// ---------------------------------------------------------------- figures

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

struct ProcStat {
  double cpu_seconds = 0;
  double peak_rss_mib = 0;
};

ProcStat self_stat() {
  ProcStat s;
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  s.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) s.peak_rss_mib = std::stod(line.substr(6)) / 1024;
  return s;
}

int bound_listener() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.release();
}

// Latencies of requests sent at `sent` (per phone, in order) and received at `arrived`.
std::vector<double> match(const std::map<std::string, std::vector<std::int64_t>>& sent,
                          const std::map<std::string, std::vector<std::int64_t>>& arrived) {
  std::vector<double> out;
  for (const auto& [udid, times] : sent) {
    auto it = arrived.find(udid);
    if (it == arrived.end() || it->second.size() != times.size())
      die(fmt::format("{} of {} requests arrived for {}", it == arrived.end() ? 0 : it->second.size(), times.size(),
                      udid));
    for (std::size_t i = 0; i < times.size(); ++i) out.push_back(static_cast<double>(it->second[i] - times[i]));
  }
  return out;
}

// The agent client's connection policy for the bare requests: its time limits, and kept
// connections of a pool of their own when it keeps them.
net::HttpClientOptions bare_options() {
  auto options = vantrel_iphone_lib::apple::api::client_options();
  if (options.pool)
    options.pool = std::make_shared<net::HttpPool>(runtime::program().executor(), options.pool->options());
  return options;
}

net::HttpRequest bare_post(std::uint16_t port, std::string path, std::string body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.header("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

asio::awaitable<std::int64_t> bare_tap(std::uint16_t port, net::HttpClientOptions options) {
  auto request = bare_post(port, "/wda/touchAndHold", R"({"x":195,"y":422,"duration":"0.00"})");
  auto sent = now_us();
  auto res = co_await net::http_send(request, options);
  if (!res || !res->ok()) throw std::runtime_error("the bare request failed");
  co_return sent;
}

// The request the device link makes of a key event for "a".
asio::awaitable<void> bare_key(std::uint16_t port, net::HttpClientOptions options) {
  auto res = co_await net::http_send(bare_post(port, "/wda/actionKeys", R"({"value":["a"]})"), options);
  if (!res || !res->ok()) die("a bare key request failed");
}

// The last arrival of each round's requests, from the round's start, in milliseconds.
std::vector<double> round_spans(const std::vector<std::string>& serials, const std::vector<std::int64_t>& starts,
                                std::map<std::string, std::vector<std::int64_t>> arrivals) {
  std::vector<double> spans;
  for (std::size_t r = 0; r < starts.size(); ++r) {
    std::int64_t last = 0;
    for (const auto& serial : serials) last = std::max(last, arrivals[serial].at(r));
    spans.push_back(static_cast<double>(last - starts[r]) / 1000.0);
  }
  return spans;
}

asio::awaitable<void> take_all_offline(cc::FrameSender frames) {
  for (auto& serial : co_await store::client::lookup())
    if (auto record = co_await store::client::query(serial))
      co_await client::offline_notify("bench over", record, frames);
}

int run_wall(int phones, int taps, int rounds, int idle_seconds) {
  auto sim = start_sim(phones);
  Control control(sim.control);
  tethra::Settings helper;
  helper.port = sim.helper;
  tethra::set_settings(helper);

  // 1. Start until every phone is announced with its stream.
  if (UNDER_VALGRIND()) {
    // The program runs tens of times slower there while the helper's list is still asked for
    // every few seconds (by the reconciliation and by each phone's watcher): spaced out, those
    // passes leave the stages' counts to the taps and key events.
    auto watch = client::offline_settings();
    watch.watch_period = std::chrono::hours(1);
    client::set_offline_settings(watch);
    auto center_settings = cc::center_settings();
    center_settings.reconcile_period = std::chrono::hours(1);
    cc::set_center_settings(center_settings);
  }
  auto page = std::make_shared<PageState>();
  page->expected = static_cast<std::size_t>(phones);
  cc::StartOptions options;
  options.listening_socket = bound_listener();
  auto started_us = now_us();
  auto center = cc::start(std::move(options));
  Page ws(*center->port(), [page](const std::string& text) { page->on_frame(text); });
  auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    {
      std::lock_guard lock(page->mutex);
      if (page->all_announced_us) break;
    }
    if (std::chrono::steady_clock::now() > deadline) die("not every phone was announced");
    std::this_thread::sleep_for(1ms);
  }
  double announce_ms = static_cast<double>(page->all_announced_us - started_us) / 1000.0;
  std::vector<std::string> serials(page->announced.begin(), page->announced.end());
  std::cerr << fmt::format("N={}: announced in {:.0f} ms\n", phones, announce_ms);

  STAGE_DONE("announce");
  // 2. Taps through the page's WebSocket, one at a time, and the bare request beside them.
  control.ask({{"cmd", "clear_records"}});
  const std::string tap_key = "POST /wda/touchAndHold";
  std::map<std::string, std::vector<std::int64_t>> sent;
  auto down = touch(0), up = touch(1);
  STAGE_BEGIN();
  for (int i = 0; i < taps; ++i) {
    const auto& serial = serials[static_cast<std::size_t>(i) % serials.size()];
    auto down_text = key_event_text(serial, down), up_text = key_event_text(serial, up);
    ws.send({down_text});
    std::this_thread::sleep_for(2ms);  // a quick click still holds the button a while
    sent[serial].push_back(ws.send({up_text}));
    control.await_count(tap_key, static_cast<std::size_t>(i) + 1);
  }
  STAGE_DONE("taps");
  auto taps_us = match(sent, control.arrivals("/wda/touchAndHold"));
  control.ask({{"cmd", "clear_records"}});
  sent.clear();
  std::map<std::string, std::uint16_t> agent_ports;
  for (const auto& serial : serials) {
    auto record = block_on(store::client::query(serial));
    if (!record) die("phone gone: " + serial);
    agent_ports[serial] = record->wda_port.load();
  }
  auto bare = bare_options();
  // Each bare tap runs on a strand of its own, of the same kind as each phone's input task runs on
  // (a strand of the program's io_context): http_send then takes no hop, and no dispatch through
  // a type-erased executor, that the device link does not take either.
  auto task_strand = [] { return asio::make_strand(runtime::program().context().get_executor()); };
  auto tap_on_strand = [&](const std::string& serial) {
    return block_on(bare_tap(agent_ports[serial], bare), 60s, task_strand());
  };
  // One tap per phone first, not counted: the device link's pool holds a kept connection to every
  // phone from its start, and the bare client's pool is to hold one too.
  for (const auto& serial : serials) tap_on_strand(serial);
  control.await_count(tap_key, serials.size());
  control.ask({{"cmd", "clear_records"}});
  STAGE_BEGIN();
  for (int i = 0; i < taps; ++i) {
    const auto& serial = serials[static_cast<std::size_t>(i) % serials.size()];
    std::this_thread::sleep_for(2ms);  // the same pause as before each tap's up
    sent[serial].push_back(tap_on_strand(serial));
    control.await_count(tap_key, static_cast<std::size_t>(i) + 1);
  }
  STAGE_DONE("floor_taps");
  auto floor_us = match(sent, control.arrivals("/wda/touchAndHold"));
  double tap_p50 = percentile(taps_us, 0.5), tap_p99 = percentile(taps_us, 0.99);
  double floor_p50 = percentile(floor_us, 0.5), floor_p99 = percentile(floor_us, 0.99);
  std::cerr << fmt::format("N={}: tap p50 {:.0f} us p99 {:.0f} us; bare p50 {:.0f} us p99 {:.0f} us\n", phones, tap_p50,
                           tap_p99, floor_p50, floor_p99);

  // 3. Fan-out: one key event per phone, back to back, until the last request arrives.
  control.ask({{"cmd", "clear_records"}});
  const std::string key_key = "POST /wda/actionKeys";
  std::vector<std::int64_t> round_start;
  auto key = key_a();
  std::vector<std::string> texts;
  for (const auto& serial : serials) texts.push_back(key_event_text(serial, key));
  // A round first, not counted, as for the floor below: the agent client lets a kept connection
  // go after a few idle seconds, and the bare taps above took longer than that, so the first round
  // would open a connection to every phone where every later round finds one kept.
  ws.send(texts);
  control.await_count(key_key, serials.size());
  control.ask({{"cmd", "clear_records"}});
  std::this_thread::sleep_for(20ms);
  STAGE_BEGIN();
  for (int r = 0; r < rounds; ++r) {
    round_start.push_back(ws.send(texts));
    control.await_count(key_key, static_cast<std::size_t>(r + 1) * serials.size());
    std::this_thread::sleep_for(20ms);
  }
  STAGE_DONE("fanout");
  auto fanout_ms = round_spans(serials, round_start, control.arrivals("/wda/actionKeys"));
  double fanout_p50 = percentile(fanout_ms, 0.5), fanout_p99 = percentile(fanout_ms, 0.99);

  // The floor: the same requests, spawned at once from here as the program spawns its tasks, after
  // a round not counted, so that the bare client's connections are as warm as the device link's.
  auto floor_round = [&] {
    auto start = now_us();
    for (const auto& serial : serials)
      asio::co_spawn(task_strand(), bare_key(agent_ports[serial], bare), asio::detached);
    return start;
  };
  control.ask({{"cmd", "clear_records"}});
  floor_round();
  control.await_count(key_key, serials.size());
  control.ask({{"cmd", "clear_records"}});
  std::vector<std::int64_t> floor_start;
  STAGE_BEGIN();
  for (int r = 0; r < rounds; ++r) {
    std::this_thread::sleep_for(20ms);
    floor_start.push_back(floor_round());
    control.await_count(key_key, static_cast<std::size_t>(r + 1) * serials.size());
  }
  STAGE_DONE("floor_fanout");
  auto floor_ms = round_spans(serials, floor_start, control.arrivals("/wda/actionKeys"));
  double fanout_floor_p50 = percentile(floor_ms, 0.5), fanout_floor_p99 = percentile(floor_ms, 0.99);
  std::cerr << fmt::format("N={}: fan-out p50 {:.1f} ms p99 {:.1f} ms; floor p50 {:.1f} ms p99 {:.1f} ms\n", phones,
                           fanout_p50, fanout_p99, fanout_floor_p50, fanout_floor_p99);
  control.ask({{"cmd", "clear_records"}});

  // 4. Idle with every phone connected.
  STAGE_BEGIN();
  auto before = self_stat();
  auto idle_started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  auto after = self_stat();
  STAGE_DONE("idle");
  double idle_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_started).count();
  double idle_cpu_pct = 100.0 * (after.cpu_seconds - before.cpu_seconds) / idle_s;
  std::size_t still = block_on(store::client::lookup()).size();
  if (still != static_cast<std::size_t>(phones)) die(fmt::format("{} of {} phones stayed connected", still, phones));

  ws.close();
  center->stop();
  block_on(take_all_offline(center->frame_sender()));
  stop_sim(sim);

  std::cout << fmt::format(
                   "device-link N={} announce_ms={:.0f} tap_p50_us={:.0f} tap_p99_us={:.0f} floor_p50_us={:.0f} "
                   "ratio_p50={:.2f} fanout_p99_ms={:.1f} fanout_floor_p99_ms={:.1f} fanout_ratio_p99={:.2f} "
                   "idle_cpu_pct={:.2f} rss_mib={:.1f}",
                   phones, announce_ms, tap_p50, tap_p99, floor_p50, tap_p50 / floor_p50, fanout_p99,
                   fanout_floor_p99, fanout_p99 / fanout_floor_p99, idle_cpu_pct, after.peak_rss_mib)
            << std::endl;
  return 0;
}

// Runs each wall size in a child process and prints their summary lines last.
int run_all(const std::vector<std::string>& passed_on) {
  std::vector<std::string> summaries;
  for (int phones : {10, 100, 200}) {
    std::vector<std::string> args{"device-link-bench", "--n", std::to_string(phones)};
    args.insert(args.end(), passed_on.begin(), passed_on.end());
    auto child = spawn_reading_output("/proc/self/exe", std::move(args));
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(child.out, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    close(child.out);
    int status = 0;
    waitpid(child.pid, &status, 0);
    std::cout << out << std::flush;
    auto at = out.rfind("device-link N=");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos)
      die(fmt::format("the wall of {} phones failed", phones));
    summaries.push_back(out.substr(at, out.find('\n', at) - at));
  }
  for (const auto& s : summaries) std::cout << s << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int phones = 0, taps = 2000, rounds = 50, idle_seconds = 30;
  std::vector<std::string> passed_on;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> int {
      if (i + 1 >= argc) die("missing value after " + a);
      return std::stoi(argv[++i]);
    };
    if (a == "--n") {
      phones = value();
    } else if (a == "--taps" || a == "--rounds" || a == "--idle-seconds") {
      int v = value();
      (a == "--taps" ? taps : a == "--rounds" ? rounds : idle_seconds) = v;
      passed_on.push_back(a);
      passed_on.push_back(std::to_string(v));
    } else {
      die("unknown option " + a);
    }
  }
  if (phones == 0) return run_all(passed_on);
  (void)vantrel_iphone_lib::log::set_filter(std::getenv("VANTREL_LOG") ? std::getenv("VANTREL_LOG") : "off");
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());  // as the program starts it
  runtime::program().start(threads);
  int code = run_wall(phones, taps, rounds, idle_seconds);
  runtime::program().stop();
  return code;
}
