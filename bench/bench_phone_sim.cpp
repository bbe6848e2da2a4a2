// phone-sim under the load of a full wall: 200 phones, each streamed to one MJPEG client at
// 10 fps, with phone-sim's own CPU and memory read from /proc while the clients watch.
// Also the cost of drawing and encoding one frame.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_BENCH=ON
//   cmake --build build/bench --target bench_phone_sim && build/bench/bench/bench_phone_sim
#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "phone_sim/core.hpp"
#include "phone_sim/render.hpp"
#include "utils/runtime.hpp"

// Starts phone-sim as a child process, brings its phones up through its helper port and counts
// MJPEG stream parts while sampling the child's /proc entries. Each phone gets two local ports:
// session and settings requests go to the first, the stream is read from the second. The watchers
// run on a two-thread pool and report through shared atomics, while the benchmark thread sleeps
// and takes the readings. Streams open only after every phone is up, and the figures are
// differences between two samples. A second benchmark draws and encodes frames in this process,
// without phone-sim.
extern char** environ;

namespace asio = boost::asio;
namespace net = vantrel_iphone_lib::net;
using namespace std::chrono_literals;

namespace {

// Sends one command on a connection of its own and blocks until the other side closes it, since
// the read has no length or delimiter to stop at. A failed connect gives the text "refused" in
// place of a reply.
std::string helper_line(std::uint16_t port, const std::string& line) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "refused";
  asio::write(sock, asio::buffer(line), ec);
  std::string reply;
  // The read ends by an error, normally end of file, so ec is not checked and whatever arrived
  // before it is the reply.
  asio::read(sock, asio::dynamic_buffer(reply), ec);
  return reply;
}

// Binding port 0 lets the kernel choose. The acceptor closes on return, which leaves the number
// free for phone-sim to bind in the FORWARD command.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acc.local_endpoint().port();
}

struct ProcStat {
  double cpu_seconds = 0;
  double rss_mib = 0, peak_rss_mib = 0;
  int threads = 0;
};

// CPU time is a running total since the process began, so a caller needs two readings and their
// difference. The process must still exist, or there are no fields to index.
ProcStat read_proc(pid_t pid) {
  ProcStat s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The command name stands in parentheses and may itself hold spaces or parentheses, so splitting
  // starts after the last one. f[0] is then field 3, which puts field 14 at f[11].
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  s.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives these sizes in kB, hence the division by 1024: 204800 kB becomes 200 MiB.
    if (line.starts_with("VmRSS:")) s.rss_mib = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("VmHWM:")) s.peak_rss_mib = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("Threads:")) s.threads = std::stoi(line.substr(8));
  }
  return s;
}

// Counts the parts of one MJPEG stream until `stop` is set.
asio::awaitable<void> watch(std::string url, std::atomic<std::uint64_t>* frames, std::atomic<bool>* stop,
                            std::atomic<int>* failed) {
  net::HttpRequest req;
  req.url = url;
  auto reader = co_await net::HttpStreamReader::open(req);
  if (!reader || reader->head().status != 200) {
    ++*failed;
    co_return;
  }
  const std::string marker = "--BoundaryString\r\n";
  std::string tail;
  while (!stop->load()) {
    auto piece = co_await reader->read_some(10s);
    // A failed read and one that yields no data both end this watcher and count it as failed.
    if (!piece || !*piece) {
      ++*failed;
      co_return;
    }
    // A marker may be split between two reads, so the search runs over the end of the previous
    // text plus the new piece. The marker has 18 characters; from a text of 40 the last 17 are
    // carried over, enough to complete any split one.
    std::string text = tail + **piece;
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + marker.size())) ++*frames;
    tail = text.size() > marker.size() ? text.substr(text.size() - marker.size() + 1) : text;
  }
  reader->close();
}

void WallOf200Phones(benchmark::State& state) {
  const int phones = static_cast<int>(state.range(0));
  const int scaling = static_cast<int>(state.range(1));
  const int fps = 10;
  // phone-sim as its own process, so that its CPU and memory are its own.
  int fds[2];
  if (pipe(fds) != 0) return state.SkipWithError("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string path = std::string(VANTREL_BINARY_DIR) + "/tools/phone-sim/phone-sim";
  std::vector<std::string> args{path, "--port", "0", "--phones", std::to_string(phones), "--ios", "16.4"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn. The closing
  // null pointer marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) return state.SkipWithError("spawn");
  // With the parent's write end closed, the read below sees end of file if phone-sim exits before
  // printing its line, instead of waiting forever.
  close(fds[1]);
  std::string ready;
  for (char c; read(fds[0], &c, 1) == 1 && c != '\n';) ready.push_back(c);
  close(fds[0]);
  std::smatch m;
  if (!std::regex_search(ready, m, std::regex("helper 127\\.0\\.0\\.1:(\\d+)"))) return state.SkipWithError("no ready line");
  auto port = static_cast<std::uint16_t>(std::stoi(m[1]));

  // Bring every phone up the way the device link does, then ask for 10 fps.
  vantrel_iphone_lib::runtime::ThreadPoolContext clients;
  clients.start(2);
  std::vector<std::string> urls;
  auto list = helper_line(port, "LIST\n");
  std::istringstream ids(list.substr(4));
  for (std::string udid; std::getline(ids, udid);) {
    helper_line(port, "IMAGE, IMPORT_EXIST, " + udid + "\n");
    helper_line(port, "APP, LAUNCH_EXIST, " + udid + ", com.facebook.WebDriverAgentRunner.xctrunner\n");
    auto p1 = free_port(), p2 = free_port();
    helper_line(port, "FORWARD, ADD, " + udid + ", " + std::to_string(p1) + ", 8100\n");
    helper_line(port, "FORWARD, ADD, " + udid + ", " + std::to_string(p2) + ", 9100\n");
    std::string base = "http://127.0.0.1:" + std::to_string(p1);
    net::HttpRequest session;
    session.method = "POST";
    session.url = base + "/session";
    session.body = R"({"capabilities":{}})";
    // The request runs on the clients pool while this thread waits, so phones come up one after
    // another.
    auto res = asio::co_spawn(clients.executor(), net::http_send(session), asio::use_future).get();
    // A phone without a session is left out of urls, which the size check after the loop turns
    // into a skipped benchmark.
    if (!res) continue;
    auto sid = nlohmann::json::parse(res->body).value("sessionId", "");
    net::HttpRequest settings;
    settings.method = "POST";
    settings.url = base + "/session/" + sid + "/appium/settings";
    settings.body = nlohmann::json{{"settings", {{"mjpegServerFramerate", fps}, {"mjpegServerScreenshotQuality", 40},
                                                 {"mjpegScalingFactor", scaling}}}}.dump();
    asio::co_spawn(clients.executor(), net::http_send(settings), asio::use_future).get();
    urls.push_back("http://127.0.0.1:" + std::to_string(p2) + "/screenshot?rand=12345");
  }
  if (static_cast<int>(urls.size()) != phones) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return state.SkipWithError("not every phone came up");
  }

  for (auto _ : state) {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    // The watchers hold pointers to this iteration's locals, so they have to finish before the
    // loop body ends.
    for (const auto& url : urls) asio::co_spawn(clients.executor(), watch(url, &frames, &stop, &failed), asio::detached);
    std::this_thread::sleep_for(2s);  // warm-up: every stream running
    auto f0 = frames.load();
    auto s0 = read_proc(pid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    auto s1 = read_proc(pid);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto f1 = frames.load();
    stop = true;
    state.SetIterationTime(seconds);
    // 100 means one full core: 5 CPU seconds over 10 seconds of wall time give 50, and several
    // busy threads can exceed 100.
    state.counters["sim_cpu_pct"] = 100.0 * (s1.cpu_seconds - s0.cpu_seconds) / seconds;
    state.counters["sim_rss_MiB"] = s1.rss_mib;
    state.counters["sim_peak_rss_MiB"] = s1.peak_rss_mib;
    state.counters["sim_threads"] = s1.threads;
    state.counters["frames_per_s"] = static_cast<double>(f1 - f0) / seconds;
    // At the full rate 200 phones deliver 20000 frames in 10 s, which is 2000 per second and 10
    // per client.
    state.counters["fps_per_client"] = static_cast<double>(f1 - f0) / seconds / phones;
    state.counters["failed_clients"] = failed.load();
    // A watcher tests the stop flag only between reads. This pause lets pending reads return, with
    // a frame due about every 100 ms, before the atomics go out of scope.
    std::this_thread::sleep_for(1s);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  clients.stop();
}
// 200 phones at 10 fps: stream scaling 15 % (176 × 380 on a 390 × 844 @3 phone, about what a
// wall tile shows) and 30 %.
BENCHMARK(WallOf200Phones)->Args({200, 15})->Args({200, 30})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void DrawAndEncodeOneFrame(benchmark::State& state) {
  phone_sim::ScreenView view;
  view.name = "Phone 01";
  view.udid = "00008110-001A2B3C00000001";
  view.version = "16.4";
  view.screen = {390, 844, 3};
  auto w = static_cast<unsigned>(state.range(0)), h = static_cast<unsigned>(state.range(1));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new counter value each pass changes the view that is drawn.
    ++view.counter;
    auto jpeg = phone_sim::encode_jpeg(phone_sim::Core::draw_screen(view, w, h), 40);
    bytes = jpeg->size();
    benchmark::DoNotOptimize(jpeg);
  }
  // The size is that of the last frame encoded.
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
// The sizes are 15 %, 30 % and 100 % of the 1170 × 2532 pixels of a 390 × 844 @3 screen; 15 % of
// 1170 is 175.5, rounded to 176.
BENCHMARK(DrawAndEncodeOneFrame)->Args({176, 380})->Args({351, 760})->Args({1170, 2532})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
