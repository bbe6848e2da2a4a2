// device-link-soak: hours of plugging, crashing and typing against the device link, without a
// leak or a stall. It runs the device link (client center, watchdog, reconciliation, the phones'
// tasks) in this process against phone-sim, which the watchdog itself starts as the device
// helper, and a WebSocket client in the page's role, while a fault schedule runs:
//   - phones unplugged and plugged again at random: a quarter of them for about a second (a loose
//     cable, a phone reseated in its dock: shorter than the device link's watch period, so the
//     helper lists the phone again before its watcher looks), the rest for 5 to 25 s; at the end
//     every phone still out is plugged back at once;
//   - the helper killed (SIGKILL) now and then, and started again by the watchdog;
//   - agents that stall, answer 500 or refuse connections for a while, on random phones;
//   - the page's WebSocket closed and opened again now and then;
//   - taps and texts sent to random phones at a steady rate throughout.
// Every minute and at the end it prints what it measured and checks that
//   - every listed phone is announced again within the re-announce limit of each disturbance
//     (after a helper restart: of the restart), and phones that left are announced gone;
//   - no tap to a healthy phone waits longer than the tap limit, and none is lost;
//   - this process's RSS, open descriptors and task count do not grow after the baseline minute;
//   - phone-sim keeps no forward of a phone beyond those of the phone's current record.
// The last line: "device-link-soak minutes=<m> phones=<n> disturbances=<d> max_reannounce_s=<>
// max_healthy_tap_ms=<> rss_growth_mib=<> fd_growth=<> verdict=<pass|fail>"; the exit code is 0
// for pass.
//
//   device-link-soak [--phones 100] [--minutes 60] [--seed S] (see usage() for the rest)
#include <algorithm>
#include <cmath>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apple/client/offline.hpp"
#include "apple/client_center/client_center.hpp"
#include "apple/client_center/watchdog.hpp"
#include "apple/tethra.hpp"
#include "page_client.hpp"
#include "store/client.hpp"
#include "store/device_record.hpp"
#include "store/job.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace cc = vantrel_iphone_lib::apple::client_center;
namespace client = vantrel_iphone_lib::apple::client;
namespace tethra = vantrel_iphone_lib::apple::tethra;
namespace store = vantrel_iphone_lib::store;
namespace runtime = vantrel_iphone_lib::runtime;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Microseconds on the system clock: phone-sim's records carry the same clock.
std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class T>
std::optional<T> block_on(asio::awaitable<T> task, std::chrono::seconds limit = 30s) {
  auto future = asio::co_spawn(runtime::program().executor(), std::move(task), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

bool block_on(asio::awaitable<void> task, std::chrono::seconds limit = 30s) {
  auto future = asio::co_spawn(runtime::program().executor(), std::move(task), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) return false;
  future.get();
  return true;
}

// ---------------------------------------------------------------- options

struct Options {
  unsigned phones = 100;
  double minutes = 60;
  unsigned seed = 0;  // 0: from the clock
  double unplug_every_s = 20;
  double fault_every_s = 20;
  double helper_kill_every_s = 240;
  double ws_reopen_every_s = 300;
  double taps_per_s = 20;
  double texts_per_s = 5;
  double reannounce_limit_s = 15;
  double tap_limit_ms = 1000;
  double rss_limit_mib = 32;
  long fd_limit = 32;
  long task_limit = 64;
  double baseline_minute = 5;
  double start_limit_s = 120;  // until every phone is first announced
};

std::string usage() {
  return "usage: device-link-soak [--phones N] [--minutes M] [--seed S] [--unplug-every S] [--fault-every S]\n"
         "       [--helper-kill-every S] [--ws-reopen-every S] [--taps-per-second R] [--texts-per-second R]\n"
         "       [--reannounce-limit S] [--tap-limit-ms MS] [--rss-limit-mib MIB] [--fd-limit N] [--task-limit N]\n"
         "       [--baseline-minute M] [--start-limit S]\n";
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value;
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return std::nullopt;
    }
    double v = 0;
    try {
      std::size_t used = 0;
      v = std::stod(value, &used);
      if (used != value.size() || !std::isfinite(v) || v < 0) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (a == "--phones" && v >= 1) o.phones = static_cast<unsigned>(v);
    else if (a == "--minutes" && v > 0) o.minutes = v;
    else if (a == "--seed") o.seed = static_cast<unsigned>(v);
    else if (a == "--unplug-every") o.unplug_every_s = v;
    else if (a == "--fault-every") o.fault_every_s = v;
    else if (a == "--helper-kill-every") o.helper_kill_every_s = v;
    else if (a == "--ws-reopen-every") o.ws_reopen_every_s = v;
    else if (a == "--taps-per-second") o.taps_per_s = v;
    else if (a == "--texts-per-second") o.texts_per_s = v;
    else if (a == "--reannounce-limit" && v > 0) o.reannounce_limit_s = v;
    else if (a == "--tap-limit-ms" && v > 0) o.tap_limit_ms = v;
    else if (a == "--rss-limit-mib") o.rss_limit_mib = v;
    else if (a == "--fd-limit") o.fd_limit = static_cast<long>(v);
    else if (a == "--task-limit") o.task_limit = static_cast<long>(v);
    else if (a == "--baseline-minute") o.baseline_minute = v;
    else if (a == "--start-limit" && v > 0) o.start_limit_s = v;
    else return std::nullopt;
  }
  return o;
}

// ---------------------------------------------------------------- phone-sim's control socket

// One JSON command per line, one answer per line. A failed exchange (phone-sim killed, not yet
// up again) answers none and reconnects on the next ask.
class Control {
 public:
  explicit Control(std::uint16_t port) : port_(port) {}

  std::optional<json> ask(const json& command) {
    if (!socket_ && !connect()) return std::nullopt;
    boost::system::error_code ec;
    asio::write(*socket_, asio::buffer(command.dump() + "\n"), ec);
    if (!ec) asio::read_until(*socket_, buffer_, '\n', ec);
    if (ec) {
      reset();
      return std::nullopt;
    }
    std::istream in(&buffer_);
    std::string answer;
    std::getline(in, answer);
    auto j = json::parse(answer, nullptr, false);
    if (j.is_discarded() || !j.value("ok", false)) return std::nullopt;
    return j;
  }

  bool connect() {
    reset();
    socket_ = std::make_unique<asio::ip::tcp::socket>(io_);
    boost::system::error_code ec;
    socket_->connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (ec) {
      socket_.reset();
      return false;
    }
    return true;
  }
  void reset() {
    socket_.reset();
    buffer_.consume(buffer_.size());
  }

 private:
  std::uint16_t port_;
  asio::io_context io_;
  std::unique_ptr<asio::ip::tcp::socket> socket_;
  asio::streambuf buffer_;
};

// ---------------------------------------------------------------- what the page was told

enum class Shown { none, loading, live, gone };

struct PhoneView {
  Shown shown = Shown::none;
  std::int64_t live_since_us = 0;  // the last change to live
  std::int64_t gone_since_us = 0;  // the last change to gone
};

// The announcements of the current page connection, per phone. A new connection starts empty.
class PageView {
 public:
  void reset(int generation) {
    std::lock_guard lock(mutex_);
    generation_ = generation;
    phones_.clear();
  }
  void on_text(int generation, const std::string& text) {
    auto at = now_us();
    auto split = text.find("&&");
    if (split == std::string::npos) return;
    auto frame = json::parse(text.substr(0, split), nullptr, false);
    if (!frame.is_object()) return;
    auto serial = frame.value("serial", "");
    auto width = frame.value("width", 0u), height = frame.value("height", 0u);
    auto loading = frame.value("loading", 0);
    bool has_address = split + 2 < text.size();
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    auto& v = phones_[serial];
    ++frames_;
    if (loading == 1) {
      v.shown = Shown::loading;
    } else if (width == 0 || height == 0) {
      if (v.shown != Shown::gone) v.gone_since_us = at;
      v.shown = Shown::gone;
    } else if (has_address) {
      if (v.shown != Shown::live) v.live_since_us = at;
      v.shown = Shown::live;
    }
  }
  PhoneView get(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    auto it = phones_.find(serial);
    return it == phones_.end() ? PhoneView{} : it->second;
  }
  std::vector<std::string> live() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [s, v] : phones_)
      if (v.shown == Shown::live) out.push_back(s);
    return out;
  }
  std::uint64_t frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  mutable std::mutex mutex_;
  int generation_ = 0;
  std::map<std::string, PhoneView> phones_;
  std::uint64_t frames_ = 0;
};

// ---------------------------------------------------------------- this process

struct Resources {
  double rss_mib = 0;
  long fds = 0;
  long tasks = 0;
  long threads = 0;
};

Resources sample_resources() {
  Resources r;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) r.rss_mib = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("Threads:")) r.threads = std::stol(line.substr(8));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++r.fds;
  r.tasks = static_cast<long>(runtime::live_tasks());
  return r;
}

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

int bound_listener() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.release();
}

// ---------------------------------------------------------------- the page's input

std::string key_event_text(const std::string& serial, const std::vector<std::uint8_t>& bytes) {
  json e = {{"code", 0},      {"serial", serial}, {"size_scale", 0}, {"bit_rate", 0}, {"screen_model", 0},
            {"fps_model", 0}, {"delay", 0},      {"screen_off", 2}, {"event", bytes}};
  return e.dump();
}

void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put_u16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// A touch at (x, y) of a picture as large as the screen in points, so that the agent receives
// exactly (x, y): each tap of a phone carries its own point and is told apart by it.
std::vector<std::uint8_t> touch(std::uint8_t action, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> b(32, 0);
  b[0] = 2;
  b[1] = action;
  b[2] = 0x12, b[3] = 0x34, b[4] = 0x56, b[5] = 0x78, b[6] = 0x87, b[7] = 0x65, b[8] = 0x43, b[9] = 0x21;
  put_u32(b, 10, x);
  put_u32(b, 14, y);
  put_u16(b, 18, w);
  put_u16(b, 20, h);
  return b;
}

std::vector<std::uint8_t> text_report(const std::string& text) {
  std::vector<std::uint8_t> b(5 + text.size(), 0);
  b[0] = 1;
  put_u32(b, 1, static_cast<std::uint32_t>(text.size()));
  std::copy(text.begin(), text.end(), b.begin() + 5);
  return b;
}

// ---------------------------------------------------------------- the run

enum class FaultKind { stall, status_500, refuse };
// What a disturbance obliges the device link to show the page, by a deadline.
struct Expectation {
  std::string serial;
  bool live = true;    // live: announced with its stream; else announced gone
  bool fresh = true;   // the announcement must come after `since_us` (not an earlier one still standing)
  std::int64_t since_us = 0;
  std::int64_t judge_us = 0;     // when it is first judged
  std::int64_t deadline_us = 0;  // after this it is late
  bool counted_late = false;
  std::string why;
};

struct SentInput {
  std::string serial;
  std::int64_t sent_us = 0;
  bool tap = true;
};

struct Figures {
  std::uint64_t disturbances = 0, unplugs = 0, plugs = 0, faults = 0, helper_kills = 0, ws_reopens = 0;
  std::uint64_t expectations_met = 0, late = 0;
  double max_reannounce_s = 0;
  std::uint64_t taps_sent = 0, texts_sent = 0, healthy_taps = 0, healthy_texts = 0;
  std::uint64_t lost_taps = 0, lost_texts = 0, slow_taps = 0, excused = 0;
  double max_healthy_tap_ms = 0;
  double max_helper_restart_s = 0;
  std::uint64_t stale_forwards = 0;
  std::uint64_t failed_restarts = 0;
};

class Soak {
 public:
  Soak(Options o, std::filesystem::path dir) : o_(std::move(o)), dir_(std::move(dir)), rng_(o_.seed) {}

  int run();

 private:
  // -- set-up and end
  bool start();
  void finish();

  // -- the page
  bool open_page();
  void close_page();

  // -- the schedule
  void schedule_tick(Clock::time_point now);
  void unplug_one();
  void replug(const std::string& serial);
  void fault_one();
  void clear_fault(const std::string& serial);
  void kill_helper();
  void watch_helper_restart();
  void reopen_page();

  // -- input
  void send_input(Clock::time_point now);
  bool send_tap(const std::string& serial, bool counted);
  bool send_text(const std::string& serial, bool counted);
  void collect_records();
  void settle_inputs(bool final);

  // -- checks
  void expect(const std::string& serial, bool live, bool fresh, std::int64_t since_us, std::string why);
  void drop_expectation(const std::string& serial);
  void drop_all_expectations();
  void check_expectations();
  bool settled(const std::string& serial) const;
  std::vector<std::string> plugged() const;
  void disturbed(const std::string& serial);
  bool disturbed_between(const std::string& serial, std::int64_t from_us, std::int64_t to_us) const;
  void check_forwards();
  void report_minute(int minute);
  void take_baseline();

  double judge_delay_s() const { return std::min(o_.reannounce_limit_s, 15.0); }
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  template <class C>
  const typename C::value_type& pick(const C& c) {
    auto i = std::uniform_int_distribution<std::size_t>(0, c.size() - 1)(rng_);
    auto it = c.begin();
    std::advance(it, static_cast<long>(i));
    return *it;
  }

  Options o_;
  std::filesystem::path dir_;
  std::mt19937 rng_;
  std::string helper_name_;
  std::uint16_t helper_port_ = 0, control_port_ = 0;
  std::unique_ptr<Control> control_;
  std::shared_ptr<cc::ClientCenter> center_;
  PageView view_;
  std::unique_ptr<soak::PageClient> page_;
  int generation_ = 0;

  std::vector<std::string> udids_;  // every phone phone-sim made, plugged or not
  long helper_pid_ = -1;
  bool helper_up_ = true;
  std::int64_t helper_killed_us_ = 0;
  std::int64_t last_global_us_ = 0;  // the last helper restart or page reconnect

  std::set<std::string> unplugged_;
  std::map<std::string, Clock::time_point> replug_at_;
  struct Fault {
    FaultKind kind;
    Clock::time_point until;
  };
  std::map<std::string, Fault> faults_;
  std::map<std::string, Expectation> expectations_;
  std::vector<Expectation> late_;
  std::deque<std::pair<std::int64_t, std::string>> disturbances_;  // (time, serial or "*")

  std::unordered_map<std::string, SentInput> inputs_;  // by the request they must become
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> screens_;  // serial → points
  std::map<std::string, std::uint32_t> tap_counter_;
  std::uint64_t text_counter_ = 0;

  Clock::time_point started_{}, next_unplug_{}, next_fault_{}, next_kill_{}, next_reopen_{};
  double tap_credit_ = 0, text_credit_ = 0;
  Clock::time_point last_input_{};

  Figures total_;
  std::optional<Resources> baseline_;
  Resources last_resources_;
  std::set<std::pair<std::string, std::uint16_t>> forward_suspects_;
  bool start_failed_ = false;
};

// ---------------------------------------------------------------- set-up

bool Soak::start() {
  // phone-sim plays the helper under a name of its own, so that the watchdog's process check
  // sees only this run's helper.
  helper_name_ = fmt::format("soak-helper-{}", ::getpid());
  auto exe = dir_ / helper_name_;
  std::filesystem::copy_file(std::string(VANTREL_BINARY_DIR) + "/tools/phone-sim/phone-sim", exe,
                             std::filesystem::copy_options::overwrite_existing);
  helper_port_ = free_port();
  control_port_ = free_port();
  auto t = tethra::settings();
  t.port = helper_port_;
  tethra::set_settings(t);
  cc::WatchdogSettings w;
  w.job_name = helper_name_;
  w.exe = exe.string();
  w.image_name = helper_name_;
  w.extra_args = {"--phones=" + std::to_string(o_.phones), "--control-port=" + std::to_string(control_port_),
                  "--boot-ms=0", "--threads=4"};
  cc::set_watchdog_settings(w);
  control_ = std::make_unique<Control>(control_port_);

  cc::StartOptions options;
  options.listening_socket = bound_listener();
  center_ = cc::start(std::move(options));
  // The watchdog finds nothing listening and starts the helper.
  auto deadline = Clock::now() + 60s;
  while (!control_->connect()) {
    if (Clock::now() > deadline) {
      std::cerr << "device-link-soak: the watchdog did not start the helper\n";
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
  auto phones = control_->ask({{"cmd", "phones"}});
  auto pid = control_->ask({{"cmd", "pid"}});
  if (!phones || !pid) return false;
  udids_ = (*phones)["udids"].get<std::vector<std::string>>();
  helper_pid_ = (*pid)["pid"].get<long>();
  if (!open_page()) return false;

  auto first = now_us();
  deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(o_.start_limit_s * 1000));
  while (view_.live().size() < udids_.size()) {
    if (Clock::now() > deadline) {
      std::cerr << fmt::format("device-link-soak: {} of {} phones announced at the start\n", view_.live().size(),
                               udids_.size());
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::cout << fmt::format("device-link-soak start phones={} announced_in_s={:.1f}\n", udids_.size(),
                           static_cast<double>(now_us() - first) / 1e6)
            << std::flush;
  return true;
}

bool Soak::open_page() {
  auto port = center_->port();
  if (!port) return false;
  ++generation_;
  view_.reset(generation_);
  int generation = generation_;
  try {
    page_ = std::make_unique<soak::PageClient>(*port, [this, generation](const std::string& text) {
      view_.on_text(generation, text);
    });
  } catch (const std::exception& e) {
    std::cerr << "device-link-soak: " << e.what() << "\n";
    page_.reset();
    return false;
  }
  return true;
}

void Soak::close_page() {
  if (!page_) return;
  page_->close();
  page_.reset();
}

// ---------------------------------------------------------------- the schedule

std::vector<std::string> Soak::plugged() const {
  std::vector<std::string> out;
  for (const auto& u : udids_)
    if (!unplugged_.contains(u)) out.push_back(u);
  return out;
}

// Live on this connection, untouched by any fault and by any disturbance still being checked.
bool Soak::settled(const std::string& serial) const {
  if (!helper_up_ || !page_ || unplugged_.contains(serial) || faults_.contains(serial) ||
      expectations_.contains(serial))
    return false;
  for (const auto& e : late_)
    if (e.serial == serial) return false;
  return view_.get(serial).shown == Shown::live;
}

void Soak::disturbed(const std::string& serial) {
  disturbances_.emplace_back(now_us(), serial);
  while (disturbances_.size() > 100000) disturbances_.pop_front();
}

bool Soak::disturbed_between(const std::string& serial, std::int64_t from_us, std::int64_t to_us) const {
  for (auto it = disturbances_.rbegin(); it != disturbances_.rend(); ++it) {
    if (it->first < from_us) break;
    if (it->first <= to_us && (it->second == "*" || it->second == serial)) return true;
  }
  return false;
}

void Soak::schedule_tick(Clock::time_point now) {
  if (!helper_up_) {
    watch_helper_restart();
    return;
  }
  for (auto it = replug_at_.begin(); it != replug_at_.end();) {
    if (it->second <= now) {
      auto serial = it->first;
      it = replug_at_.erase(it);
      replug(serial);
    } else {
      ++it;
    }
  }
  for (auto it = faults_.begin(); it != faults_.end();) {
    if (it->second.until <= now) {
      auto serial = it->first;
      ++it;
      clear_fault(serial);
    } else {
      ++it;
    }
  }
  if (o_.helper_kill_every_s > 0 && now >= next_kill_) {
    next_kill_ += std::chrono::milliseconds(static_cast<long>(o_.helper_kill_every_s * 1000));
    kill_helper();
    return;
  }
  if (o_.ws_reopen_every_s > 0 && now >= next_reopen_) {
    next_reopen_ += std::chrono::milliseconds(static_cast<long>(o_.ws_reopen_every_s * 1000));
    reopen_page();
    return;
  }
  if (o_.unplug_every_s > 0 && now >= next_unplug_) {
    next_unplug_ = now + std::chrono::milliseconds(static_cast<long>(uniform(0.5, 1.5) * o_.unplug_every_s * 1000));
    unplug_one();
  }
  if (o_.fault_every_s > 0 && now >= next_fault_) {
    next_fault_ = now + std::chrono::milliseconds(static_cast<long>(uniform(0.5, 1.5) * o_.fault_every_s * 1000));
    fault_one();
  }
}

void Soak::unplug_one() {
  std::vector<std::string> candidates;
  for (const auto& u : udids_)
    if (settled(u)) candidates.push_back(u);
  if (candidates.empty()) return;
  auto serial = pick(candidates);
  if (!control_->ask({{"cmd", "remove_phone"}, {"udid", serial}})) return;
  auto at = now_us();
  disturbed(serial);
  ++total_.disturbances, ++total_.unplugs;
  unplugged_.insert(serial);
  auto out_s = uniform(0, 1) < 0.25 ? 1.0 : uniform(5, 25);
  replug_at_[serial] = Clock::now() + std::chrono::milliseconds(static_cast<long>(out_s * 1000));
  expect(serial, false, true, at, "unplugged");
}

void Soak::replug(const std::string& serial) {
  if (!unplugged_.contains(serial)) return;
  if (!control_->ask({{"cmd", "replug"}, {"udid", serial}})) return;
  auto at = now_us();
  disturbed(serial);
  ++total_.disturbances, ++total_.plugs;
  unplugged_.erase(serial);
  expect(serial, true, true, at, "plugged in");
}

void Soak::fault_one() {
  std::vector<std::string> candidates;
  for (const auto& u : udids_)
    if (settled(u)) candidates.push_back(u);
  if (candidates.empty()) return;
  auto serial = pick(candidates);
  auto kind = static_cast<FaultKind>(std::uniform_int_distribution<int>(0, 2)(rng_));
  std::optional<json> done;
  switch (kind) {
    case FaultKind::stall:
      done = control_->ask({{"cmd", "stall_agent"}, {"udid", serial}, {"on", true}});
      break;
    case FaultKind::status_500:
      done = control_->ask({{"cmd", "agent_fault"},
                            {"udid", serial},
                            {"route", "*"},
                            {"status", 500},
                            {"body", R"({"value":{"error":"unknown error","message":"agent failure"}})"}});
      break;
    case FaultKind::refuse:
      done = control_->ask({{"cmd", "refuse_agent"}, {"udid", serial}, {"count", 1000000}});
      break;
  }
  if (!done) return;
  disturbed(serial);
  ++total_.disturbances, ++total_.faults;
  drop_expectation(serial);
  faults_[serial] = Fault{kind, Clock::now() + std::chrono::milliseconds(static_cast<long>(uniform(5, 25) * 1000))};
}

void Soak::clear_fault(const std::string& serial) {
  auto it = faults_.find(serial);
  if (it == faults_.end()) return;
  if (!control_->ask({{"cmd", "clear_phone_faults"}, {"udid", serial}})) return;
  faults_.erase(it);
  auto at = now_us();
  disturbed(serial);
  // The phone may have stayed up through the fault: the announcement standing counts.
  expect(serial, true, false, at, "agent fault over");
}

void Soak::kill_helper() {
  auto pid = control_->ask({{"cmd", "pid"}});
  if (pid) helper_pid_ = (*pid)["pid"].get<long>();
  if (helper_pid_ <= 0) return;
  ::kill(static_cast<pid_t>(helper_pid_), SIGKILL);
  helper_killed_us_ = now_us();
  disturbed("*");
  ++total_.disturbances, ++total_.helper_kills;
  drop_all_expectations();
  // The new helper knows nothing of the old one's unplugged phones and faults.
  unplugged_.clear();
  replug_at_.clear();
  faults_.clear();
  control_->reset();
  helper_up_ = false;
}

void Soak::watch_helper_restart() {
  auto waited_s = static_cast<double>(now_us() - helper_killed_us_) / 1e6;
  if (!control_->connect()) {
    if (waited_s > 120 && !start_failed_) {
      std::cout << "device-link-soak: the watchdog did not start the helper again within 120 s\n" << std::flush;
      ++total_.failed_restarts;
      start_failed_ = true;
    }
    return;
  }
  auto at = now_us();
  auto pid = control_->ask({{"cmd", "pid"}});
  auto phones = control_->ask({{"cmd", "phones"}});
  if (!pid || !phones) return;
  helper_pid_ = (*pid)["pid"].get<long>();
  helper_up_ = true;
  last_global_us_ = at;
  start_failed_ = false;
  total_.max_helper_restart_s = std::max(total_.max_helper_restart_s, waited_s);
  // Everything the helper lists now must come back: its forwards died with the old helper.
  for (const auto& serial : (*phones)["udids"].get<std::vector<std::string>>())
    expect(serial, true, true, at, "helper restarted");
}

void Soak::reopen_page() {
  disturbed("*");
  ++total_.disturbances, ++total_.ws_reopens;
  drop_all_expectations();
  close_page();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(uniform(200, 2000))));
  for (int tries = 0; !open_page(); ++tries) {
    if (tries > 50) {
      std::cout << "device-link-soak: the page could not connect again\n" << std::flush;
      ++total_.late;
      return;
    }
    std::this_thread::sleep_for(200ms);
  }
  auto at = now_us();
  last_global_us_ = at;
  disturbed("*");
  for (const auto& serial : plugged())
    if (!faults_.contains(serial)) expect(serial, true, true, at, "page connected again");
}

// ---------------------------------------------------------------- checks

void Soak::expect(const std::string& serial, bool live, bool fresh, std::int64_t since_us, std::string why) {
  drop_expectation(serial);
  Expectation e;
  e.serial = serial;
  e.live = live;
  e.fresh = fresh;
  e.since_us = since_us;
  e.deadline_us = since_us + static_cast<std::int64_t>(o_.reannounce_limit_s * 1e6);
  e.judge_us = since_us + static_cast<std::int64_t>(judge_delay_s() * 1e6);
  e.why = std::move(why);
  expectations_[serial] = std::move(e);
}

// A late expectation that a newer disturbance replaces counts with the time it had waited.
void Soak::drop_expectation(const std::string& serial) {
  expectations_.erase(serial);
  auto now = now_us();
  std::erase_if(late_, [&](const Expectation& e) {
    if (e.serial != serial) return false;
    if (e.counted_late)
      total_.max_reannounce_s = std::max(total_.max_reannounce_s, static_cast<double>(now - e.since_us) / 1e6);
    return true;
  });
}

void Soak::drop_all_expectations() {
  expectations_.clear();
  auto now = now_us();
  for (const auto& e : late_)
    if (e.counted_late)
      total_.max_reannounce_s = std::max(total_.max_reannounce_s, static_cast<double>(now - e.since_us) / 1e6);
  late_.clear();
}

// Each expectation is first judged a while after its disturbance (the limit, or 15 s when the
// limit is longer), by what the page was last told then: so a phone that flickers back and gone
// again meanwhile does not pass on its first announcement. One not met then is watched until it
// is met, and is late once its limit has passed.
void Soak::check_expectations() {
  auto now = now_us();
  auto met = [&](const Expectation& e, const PhoneView& v) -> std::optional<std::int64_t> {
    if (e.live) {
      if (v.shown != Shown::live) return std::nullopt;
      if (e.fresh && v.live_since_us < e.since_us) return std::nullopt;
      return std::max<std::int64_t>(0, v.live_since_us - e.since_us);
    }
    if (v.shown != Shown::gone || v.gone_since_us < e.since_us) return std::nullopt;
    return v.gone_since_us - e.since_us;
  };
  for (auto it = expectations_.begin(); it != expectations_.end();) {
    if (it->second.judge_us > now) {
      ++it;
      continue;
    }
    auto waited = met(it->second, view_.get(it->first));
    if (waited) {
      ++total_.expectations_met;
      total_.max_reannounce_s = std::max(total_.max_reannounce_s, static_cast<double>(*waited) / 1e6);
    } else {
      late_.push_back(it->second);
    }
    it = expectations_.erase(it);
  }
  std::erase_if(late_, [&](Expectation& e) {
    auto waited = met(e, view_.get(e.serial));
    if (waited) {
      auto s = static_cast<double>(*waited) / 1e6;
      ++total_.expectations_met;
      total_.max_reannounce_s = std::max(total_.max_reannounce_s, s);
      if (e.counted_late)
        std::cout << fmt::format("device-link-soak: {} announced {} after {:.1f} s\n", e.serial,
                                 e.live ? "again" : "gone", s)
                  << std::flush;
      return true;
    }
    if (!e.counted_late && now > e.deadline_us) {
      e.counted_late = true;
      ++total_.late;
      std::cout << fmt::format("device-link-soak: {} not announced {} within {:.0f} s of: {}\n", e.serial,
                               e.live ? "again" : "gone", o_.reannounce_limit_s, e.why)
                << std::flush;
    }
    return false;
  });
}

// Forwards that phone-sim keeps beyond those of the phone's current record, seen at two checks
// in a row (so that a phone in the middle of its start or its going offline does not count).
void Soak::check_forwards() {
  if (!helper_up_) return;
  auto in_flight = center_->starts_in_flight();
  std::set<std::pair<std::string, std::uint16_t>> suspects;
  for (const auto& serial : udids_) {
    if (std::find(in_flight.begin(), in_flight.end(), serial) != in_flight.end()) continue;
    auto snap = control_->ask({{"cmd", "phone"}, {"udid", serial}});
    if (!snap) continue;
    auto record = block_on(store::client::query(serial)).value_or(nullptr);
    std::set<std::uint16_t> allowed;
    if (record) allowed = {record->wda_port.load(), record->mjpeg_port.load()};
    for (const auto& [local, device] : (*snap)["phone"]["forwards"].items()) {
      auto port = static_cast<std::uint16_t>(std::stoi(local));
      if (!allowed.contains(port)) suspects.emplace(serial, port);
    }
  }
  std::uint64_t stale = 0;
  for (const auto& s : suspects)
    if (forward_suspects_.contains(s)) {
      ++stale;
      std::cout << fmt::format("device-link-soak: phone-sim keeps forward {} of {}, which no record holds\n",
                               s.second, s.first)
                << std::flush;
    }
  total_.stale_forwards += stale;
  forward_suspects_ = std::move(suspects);
}

// ---------------------------------------------------------------- input

bool Soak::send_tap(const std::string& serial, bool counted) {
  auto screen = screens_.find(serial);
  if (screen == screens_.end()) {
    auto record = block_on(store::client::query(serial)).value_or(nullptr);
    if (!record || record->width.load() < 3 || record->height.load() < 3) return false;
    screen = screens_.emplace(serial, std::pair{record->width.load(), record->height.load()}).first;
  }
  auto [w, h] = screen->second;
  auto n = tap_counter_[serial]++;
  std::uint32_t x = 1 + n % (w - 2), y = 1 + (n / (w - 2)) % (h - 2);
  if (!page_->send({key_event_text(serial, touch(0, x, y, w, h))})) return false;
  std::this_thread::sleep_for(2ms);  // a quick click still holds the button a while
  auto sent = page_->send({key_event_text(serial, touch(1, x, y, w, h))});
  if (!sent) return false;
  ++total_.taps_sent;
  if (counted) inputs_[fmt::format("tap|{}|{}|{}", serial, x, y)] = SentInput{serial, *sent, true};
  return true;
}

bool Soak::send_text(const std::string& serial, bool counted) {
  auto text = fmt::format("soak{}", ++text_counter_);
  auto sent = page_->send({key_event_text(serial, text_report(text))});
  if (!sent) return false;
  ++total_.texts_sent;
  if (counted) inputs_[fmt::format("text|{}|{}", serial, text)] = SentInput{serial, *sent, false};
  return true;
}

// Taps and texts at a steady rate, mostly to settled phones (those are checked); some to
// phones whose agent is faulty, so that the faults reach the device link.
void Soak::send_input(Clock::time_point now) {
  if (!page_ || !helper_up_) {
    last_input_ = now;
    return;
  }
  double dt = std::chrono::duration<double>(now - last_input_).count();
  last_input_ = now;
  tap_credit_ = std::min(tap_credit_ + dt * o_.taps_per_s, 10.0);
  text_credit_ = std::min(text_credit_ + dt * o_.texts_per_s, 10.0);
  std::vector<std::string> healthy, faulty;
  for (const auto& serial : view_.live()) {
    if (settled(serial))
      healthy.push_back(serial);
    else if (faults_.contains(serial))
      faulty.push_back(serial);
  }
  auto target = [&](bool& counted) -> std::optional<std::string> {
    counted = false;
    if (!faulty.empty() && uniform(0, 1) < 0.2) return pick(faulty);
    if (healthy.empty()) return std::nullopt;
    counted = true;
    return pick(healthy);
  };
  while (tap_credit_ >= 1) {
    tap_credit_ -= 1;
    bool counted = false;
    if (auto serial = target(counted)) send_tap(*serial, counted);
  }
  while (text_credit_ >= 1) {
    text_credit_ -= 1;
    bool counted = false;
    if (auto serial = target(counted)) send_text(*serial, counted);
  }
}

// Matches the agent requests phone-sim received with the inputs sent.
void Soak::collect_records() {
  if (!helper_up_) return;
  auto records = control_->ask({{"cmd", "take_records"}});
  if (!records) return;
  for (const auto& r : (*records)["agent_requests"]) {
    auto route = r.value("route", "");
    std::string key;
    auto body = json::parse(r.value("body", ""), nullptr, false);
    if (!body.is_object()) continue;
    auto udid = r.value("udid", "");
    if (route == "/wda/touchAndHold" && body.contains("x") && body.contains("y")) {
      key = fmt::format("tap|{}|{}|{}", udid, body["x"].get<std::int64_t>(), body["y"].get<std::int64_t>());
    } else if (route == "/wda/actionKeys" && body.contains("value") && body["value"].is_array() &&
               !body["value"].empty() && body["value"][0].is_string()) {
      key = fmt::format("text|{}|{}", udid, body["value"][0].get<std::string>());
    } else {
      continue;
    }
    auto it = inputs_.find(key);
    if (it == inputs_.end()) continue;
    auto arrived = r.value("time_us", std::int64_t{0});
    double ms = static_cast<double>(arrived - it->second.sent_us) / 1000.0;
    if (it->second.tap) {
      if (ms > o_.tap_limit_ms && disturbed_between(it->second.serial, it->second.sent_us, arrived)) {
        ++total_.excused;
      } else {
        ++total_.healthy_taps;
        total_.max_healthy_tap_ms = std::max(total_.max_healthy_tap_ms, ms);
        if (ms > o_.tap_limit_ms) {
          ++total_.slow_taps;
          std::cout << fmt::format("device-link-soak: a tap to {} took {:.0f} ms\n", it->second.serial, ms) << std::flush;
        }
      }
    } else {
      ++total_.healthy_texts;
    }
    inputs_.erase(it);
  }
}

// Inputs that have not arrived: excused when a disturbance touched their phone meanwhile, else
// lost. `final`: everything still open is judged.
void Soak::settle_inputs(bool final) {
  auto now = now_us();
  auto grace_us = static_cast<std::int64_t>(o_.tap_limit_ms * 1000) + 5'000'000;
  for (auto it = inputs_.begin(); it != inputs_.end();) {
    const auto& in = it->second;
    if (!final && now - in.sent_us < grace_us) {
      ++it;
      continue;
    }
    if (disturbed_between(in.serial, in.sent_us, now)) {
      ++total_.excused;
    } else if (in.tap) {
      ++total_.lost_taps;
      total_.max_healthy_tap_ms = std::max(total_.max_healthy_tap_ms, static_cast<double>(now - in.sent_us) / 1000.0);
      std::cout << fmt::format("device-link-soak: a tap to {} never arrived\n", in.serial) << std::flush;
    } else {
      ++total_.lost_texts;
      std::cout << fmt::format("device-link-soak: a text to {} never arrived\n", in.serial) << std::flush;
    }
    it = inputs_.erase(it);
  }
}

// The baseline is taken away from a helper restart or a page reconnect, with the phones up: the
// figures of a wall being set up again are not what the run compares.
void Soak::take_baseline() {
  if (baseline_ || Clock::now() < started_ + std::chrono::milliseconds(static_cast<long>(o_.baseline_minute * 60000)))
    return;
  bool calm = helper_up_ && page_ && now_us() - last_global_us_ > 30'000'000 &&
              view_.live().size() + 5 >= plugged().size();
  if (!calm) return;
  baseline_ = sample_resources();
  std::cout << fmt::format("device-link-soak baseline at_minute={:.1f} rss_mib={:.1f} fds={} tasks={}\n",
                           std::chrono::duration<double>(Clock::now() - started_).count() / 60, baseline_->rss_mib,
                           baseline_->fds, baseline_->tasks)
            << std::flush;
}

void Soak::report_minute(int minute) {
  check_forwards();
  auto r = sample_resources();
  last_resources_ = r;
  std::cout << fmt::format(
                   "minute={} listed={} live={} unplugged={} faulty={} disturbances={} kills={} reopens={} late={} "
                   "max_reannounce_s={:.1f} taps={} healthy_taps={} max_healthy_tap_ms={:.1f} slow_taps={} "
                   "lost_taps={} texts={} lost_texts={} excused={} stale_forwards={} rss_mib={:.1f} fds={} tasks={} "
                   "threads={}",
                   minute, plugged().size(), view_.live().size(), unplugged_.size(), faults_.size(),
                   total_.disturbances, total_.helper_kills, total_.ws_reopens, total_.late, total_.max_reannounce_s,
                   total_.taps_sent, total_.healthy_taps, total_.max_healthy_tap_ms, total_.slow_taps,
                   total_.lost_taps, total_.texts_sent, total_.lost_texts, total_.excused, total_.stale_forwards,
                   r.rss_mib, r.fds, r.tasks, r.threads)
            << std::endl;
}

// ---------------------------------------------------------------- the run

int Soak::run() {
  if (!start()) {
    finish();
    std::cout << fmt::format(
                     "device-link-soak minutes=0 phones={} disturbances=0 max_reannounce_s=0 max_healthy_tap_ms=0 "
                     "rss_growth_mib=0 fd_growth=0 verdict=fail",
                     o_.phones)
              << std::endl;
    return 1;
  }
  started_ = last_input_ = Clock::now();
  auto ms = [](double s) { return std::chrono::milliseconds(static_cast<long>(s * 1000)); };
  next_unplug_ = started_ + ms(o_.unplug_every_s * 0.5);
  next_fault_ = started_ + ms(o_.fault_every_s * 0.75);
  next_kill_ = started_ + ms(o_.helper_kill_every_s * 0.5);
  next_reopen_ = started_ + ms(o_.ws_reopen_every_s * 0.75);
  auto end = started_ + ms(o_.minutes * 60);
  auto next_collect = started_ + 2s;
  int minute = 0;

  while (Clock::now() < end) {
    auto now = Clock::now();
    schedule_tick(now);
    send_input(now);
    check_expectations();
    if (now >= next_collect) {
      next_collect = now + 2s;
      collect_records();
      settle_inputs(false);
    }
    if (now >= started_ + std::chrono::minutes(minute + 1)) report_minute(++minute);
    take_baseline();
    std::this_thread::sleep_for(20ms);
  }

  // The end: faults over, every phone plugged in again; then everything must come back and the
  // figures settle.
  while (!helper_up_ && Clock::now() < end + 150s) {
    watch_helper_restart();
    std::this_thread::sleep_for(100ms);
  }
  // Every phone still out comes back now: one unplugged in the last seconds has been out only a
  // moment, which its watcher must notice all the same.
  for (auto serial : std::vector<std::string>(unplugged_.begin(), unplugged_.end())) replug(serial);
  replug_at_.clear();
  for (auto it = faults_.begin(); it != faults_.end();) {
    auto serial = (it++)->first;
    clear_fault(serial);
  }
  auto settle_end = Clock::now() + ms(judge_delay_s() + 2);
  auto settle_limit = settle_end + ms(o_.reannounce_limit_s + 60);
  while (Clock::now() < settle_end || !expectations_.empty() || !late_.empty()) {
    auto now = Clock::now();
    send_input(now);
    check_expectations();
    if (now >= next_collect) {
      next_collect = now + 2s;
      collect_records();
      settle_inputs(false);
    }
    if (Clock::now() > settle_limit) break;
    std::this_thread::sleep_for(20ms);
  }
  auto quiet_end = Clock::now() + ms(o_.tap_limit_ms / 1000 + 3);
  while (Clock::now() < quiet_end) std::this_thread::sleep_for(50ms);
  collect_records();
  settle_inputs(true);
  check_expectations();
  for (const auto& e : late_) {
    std::cout << fmt::format("device-link-soak: {} still not announced {} at the end\n", e.serial,
                             e.live ? "again" : "gone");
    if (!e.counted_late) ++total_.late;
    total_.max_reannounce_s = std::max(total_.max_reannounce_s, static_cast<double>(now_us() - e.since_us) / 1e6);
  }
  double minutes = std::chrono::duration<double>(Clock::now() - started_).count() / 60;
  report_minute(static_cast<int>(std::ceil(minutes)));
  auto final = sample_resources();
  if (!baseline_) baseline_ = final;
  double rss_growth = final.rss_mib - baseline_->rss_mib;
  long fd_growth = final.fds - baseline_->fds, task_growth = final.tasks - baseline_->tasks;
  bool all_live = view_.live().size() == plugged().size();
  if (!all_live)
    std::cout << fmt::format("device-link-soak: {} of {} phones live at the end\n", view_.live().size(),
                             plugged().size());

  bool pass = total_.late == 0 && late_.empty() && total_.max_reannounce_s <= o_.reannounce_limit_s &&
              total_.slow_taps == 0 && total_.lost_taps == 0 && total_.lost_texts == 0 &&
              total_.max_healthy_tap_ms <= o_.tap_limit_ms && total_.healthy_taps > 0 && total_.stale_forwards == 0 &&
              total_.failed_restarts == 0 && rss_growth <= o_.rss_limit_mib && fd_growth <= o_.fd_limit &&
              task_growth <= o_.task_limit && all_live;
  std::cout << fmt::format("device-link-soak resources: baseline rss_mib={:.1f} fds={} tasks={}; end rss_mib={:.1f} "
                           "fds={} tasks={} task_growth={}; helper kills={} max_helper_restart_s={:.1f}; "
                           "expectations met={}\n",
                           baseline_->rss_mib, baseline_->fds, baseline_->tasks, final.rss_mib, final.fds, final.tasks,
                           task_growth, total_.helper_kills, total_.max_helper_restart_s, total_.expectations_met);
  finish();
  std::cout << fmt::format(
                   "device-link-soak minutes={:.1f} phones={} disturbances={} max_reannounce_s={:.1f} "
                   "max_healthy_tap_ms={:.1f} rss_growth_mib={:.1f} fd_growth={} verdict={}",
                   minutes, udids_.size(), total_.disturbances, total_.max_reannounce_s, total_.max_healthy_tap_ms,
                   rss_growth, fd_growth, pass ? "pass" : "fail")
            << std::endl;
  return pass ? 0 : 1;
}

asio::awaitable<void> take_all_offline(cc::FrameSender frames) {
  for (auto& serial : co_await store::client::lookup())
    if (auto record = co_await store::client::query(serial)) co_await client::offline_notify("soak over", record, frames);
}

void Soak::finish() {
  close_page();
  if (center_) {
    center_->stop();
    (void)block_on(take_all_offline(center_->frame_sender()), 60s);
  }
  (void)block_on(store::job::stop(helper_name_), 30s);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << usage();
    return 2;
  }
  if (options->seed == 0) options->seed = static_cast<unsigned>(std::random_device{}());
  std::cout << fmt::format("device-link-soak seed={} phones={} minutes={}\n", options->seed, options->phones,
                           options->minutes)
            << std::flush;
  const char* filter = std::getenv("VANTREL_LOG");
  (void)vantrel_iphone_lib::log::set_filter(filter ? filter : "off");
  std::signal(SIGPIPE, SIG_IGN);
  auto dir = std::filesystem::temp_directory_path() / fmt::format("device-link-soak-{}", ::getpid());
  std::filesystem::create_directories(dir);
  runtime::program().start(std::max(2u, std::thread::hardware_concurrency()));
  int code = 1;
  {
    Soak soak(*options, dir);
    code = soak.run();
  }
  runtime::program().stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return code;
}
