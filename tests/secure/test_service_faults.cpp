// Two minutes of service faults with shortened waits: service-sim runs as a process of its own and
// breaks the pushed-message stream in every way it can (dropped in the middle of a chunk, ended,
// answered 502, stalled past its idle limit, refused), stalls the account and API services past
// their time-out, and sees sign-ins come and go, while numbered notices are pushed and the page's
// commands run throughout. The receiver must come back within each fault's pause plus 2 s, deliver
// every notice pushed on a live stream once and in order, healthy services' commands must answer
// within 1 s, no runtime may be held up as a blocking call to a stalled service would hold it, and
// tasks and descriptors must stay flat.
// The last line printed sums the run up.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "../commands/command_fixture.hpp"
#include "config/services.hpp"
#include "secure/api.hpp"
#include "secure/events.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"
#include "utils/runtime.hpp"
#include "utils/secure_util.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace vantrel_iphone_lib;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPause = 400ms;       // the receiver's pause after a failure
constexpr auto kReadLimit = 1500ms;  // a stream silent this long is given up
constexpr auto kRequestLimit = 1s;   // the services' connect and request time-out
// A runtime counts as held up when a timer on it wakes this much later than a plain thread did: half
// the shortest stall a blocking call to a faulty service would sit through, and well above what a
// busy machine's scheduling adds to one thread and not another (up to ~150 ms seen under a full
// parallel run with sanitizers). Finer lateness is a speed figure: printed, not judged.
constexpr long kHeldUpMs = 500;
constexpr auto kHeartbeat = 300ms;   // service-sim's heartbeat on the stream
constexpr auto kRunFor = 110s;

const std::string kConnected = "network_status@@connected";

std::size_t count_entries(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

long ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

class ServiceFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::program().running()) runtime::program().start(4);
    old_cwd_ = fs::current_path();
    fs::current_path(work_.path());
    std::ofstream("sys_config.toml") << "[brand]\nbrand_code = \"QBRTN4K2PX\"\n";
    data_env_.emplace("XDG_DATA_HOME", (work_.path() / "data").string());
    config_env_.emplace("XDG_CONFIG_HOME", (work_.path() / "config").string());
    utils::secure_util::set_hardware_sources(
        {[] { return Result<std::optional<std::string>>(std::string("BFEBFBFF000906EA")); },
         [] { return Result<std::optional<std::string>>(std::string("BOARD 7")); }});

    auto settings_file = work_.path() / "services.toml";
    sim_.emplace(std::vector<std::string>{vantrel_test::built_program("tools/service-sim/service-sim").string(),
                                          "--write-settings", settings_file.string()});
    auto ready = sim_->line();
    ASSERT_NE(ready.find("service-sim ready"), std::string::npos) << ready;
    port_ = static_cast<std::uint16_t>(std::stoi(ready.substr(ready.rfind(':') + 1)));
    auto read = config::services::read_settings(settings_file);
    ASSERT_TRUE(read) << read.error().message;
    read->connect_timeout = kRequestLimit;
    read->request_timeout = kRequestLimit;
    config::services::use_settings(*read);

    ASSERT_EQ(control({{"cmd", "events_script"},
                       {"steps", json::array({{{"pause_ms", 0}, {"chunk", "data:connected\n\n"}}})},
                       {"heartbeat_ms", kHeartbeat.count()}})["ok"],
              true);
    auto scenario = control({{"cmd", "scenario"}});
    user_ = scenario["demo_user"];
    password_ = scenario["demo_password"];

    auto s = secure::api::default_receiver_settings();
    s.pause = kPause;
    s.read_limit = kReadLimit;
    s.connect_timeout = kRequestLimit;
    s.send = [this](std::string text) -> asio::awaitable<void> {
      std::lock_guard lock(mutex_);
      events_.push_back({Clock::now(), std::move(text)});
      co_return;
    };
    secure::api::use_receiver_settings(s);
    secure::api::events_reconnect().store(false);
  }

  void TearDown() override {
    // Ends the runtimes' threads, and with them each thread's TLS and random-number state.
    runtime::program().stop();
    runtime::shell().stop();
    secure::api::use_receiver_settings(secure::api::default_receiver_settings());
    config::services::use_settings({});
    utils::secure_util::set_hardware_sources({});
    fs::current_path(old_cwd_);
  }

  json control(const json& command) { return json::parse(vantrel_test::control_line(port_, command.dump())); }

  struct Event {
    Clock::time_point at;
    std::string text;
  };
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t connected_count() {
    auto e = events();
    return static_cast<std::size_t>(std::ranges::count_if(e, [](const Event& ev) { return ev.text == kConnected; }));
  }
  // The time of the `n`th connected event (1-based), waiting up to `limit` for it.
  std::optional<Clock::time_point> wait_connected(std::size_t n, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      std::size_t seen = 0;
      for (auto& e : events())
        if (e.text == kConnected && ++seen == n) return e.at;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  // The notice numbers delivered so far, in the order they came.
  std::vector<int> delivered() {
    std::vector<int> out;
    const std::string head = "client_notice@@{\"seq\":";
    for (auto& e : events()) {
      if (!e.text.starts_with(head)) continue;
      auto close = e.text.find("}\n\n", head.size());
      if (close == std::string::npos) continue;  // a piece of a chunk cut off by a dropped stream
      out.push_back(std::stoi(e.text.substr(head.size(), close - head.size())));
    }
    return out;
  }
  // Pushes the next notice; true when a live stream took it.
  bool push_notice() {
    auto chunk = "data:client_notice@{\"seq\":" + std::to_string(next_seq_) + "}\n\n";
    auto reply = control({{"cmd", "push_event"}, {"chunk", chunk}});
    if (reply["streams"].get<int>() == 0) return false;
    pushed_.push_back(next_seq_++);
    return true;
  }
  // Waits until every pushed notice has arrived.
  bool wait_delivered(std::chrono::milliseconds limit = 5s) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (delivered().size() >= pushed_.size()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  vantrel_test::TempDir work_;
  fs::path old_cwd_;
  std::optional<vantrel_test::ScopedEnv> data_env_, config_env_;
  std::optional<vantrel_test::ChildProcess> sim_;
  std::uint16_t port_ = 0;
  std::string user_, password_;
  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<int> pushed_;
  int next_seq_ = 1;
};

// Late wake-ups of a 10 ms timer: when each was due and by how much it was late (from 20 ms on).
struct LagLog {
  struct Sample {
    long due_ms, lag_ms;
  };
  std::mutex mutex;
  std::vector<Sample> samples;
  long max_ms = 0;
  void add(Clock::time_point origin, Clock::time_point due, Clock::time_point woke) {
    auto lag = ms(woke - due);
    std::lock_guard lock(mutex);
    max_ms = std::max(max_ms, lag);
    if (lag >= 20) samples.push_back({ms(due - origin), lag});
  }
  // The most a reference log was late in the time that this sample spans.
  static long overlap(LagLog& reference, const Sample& s) {
    std::lock_guard lock(reference.mutex);
    long most = 0;
    for (auto& r : reference.samples)
      if (r.due_ms < s.due_ms + s.lag_ms && r.due_ms + r.lag_ms > s.due_ms) most = std::max(most, r.lag_ms);
    return most;
  }
  // The largest lateness that the reference, a plain thread of the same process, did not share:
  // what the runtime itself added to the machine's own scheduling delays.
  long beyond(LagLog& reference) {
    std::lock_guard lock(mutex);
    long most = 0;
    for (auto& s : samples) most = std::max(most, s.lag_ms - overlap(reference, s));
    return most;
  }
  std::string worst() {
    std::lock_guard lock(mutex);
    std::string out;
    for (auto& s : samples)
      if (s.lag_ms > 60) out += std::to_string(s.lag_ms) + "ms@" + std::to_string(s.due_ms) + " ";
    return out;
  }
};

// A timer of 10 ms on the runtime it is started on.
asio::awaitable<void> measure_lag(LagLog& log, std::atomic<bool>& stop, Clock::time_point origin) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop.load()) {
    auto due = Clock::now() + 10ms;
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    log.add(origin, due, Clock::now());
  }
}

// One page command of the run: which service it asks, when it started and ended.
struct CommandRun {
  std::string service;
  Clock::time_point start, end;
  bool answered = false;
};

struct Stall {
  std::string service;
  Clock::time_point from, to;
};

TEST_F(ServiceFaults, TheReceiverAndCommandsLiveThroughTwoMinutesOfServiceFaults) {
  auto started = Clock::now();
  auto receiver = runtime::spawn(runtime::program().executor(), secure::api::run_receive_event(), "receive_event");
  ASSERT_TRUE(wait_connected(1, 10s)) << "the first stream; sent: " << [&] {
    std::string all;
    for (auto& e : events()) all += e.text + " | ";
    return all + (receiver.finished() ? "(the receiver ended)" : "");
  }();

  std::atomic<bool> stop{false};
  LagLog program_lag, shell_lag, machine_lag;
  auto lag1 = runtime::spawn(runtime::program().executor(), measure_lag(program_lag, stop, started), "lag");
  auto lag2 = runtime::spawn(runtime::shell().executor(), measure_lag(shell_lag, stop, started), "lag");
  std::thread machine([&] {
    while (!stop.load()) {
      auto due = Clock::now() + 10ms;
      std::this_thread::sleep_until(due);
      machine_lag.add(started, due, Clock::now());
    }
  });

  // The page's commands, one after another on each of three services.
  std::atomic<bool> paused{false};
  std::atomic<int> in_flight{0};
  std::mutex runs_mutex;
  std::vector<CommandRun> runs;
  std::vector<std::thread> callers;
  for (auto [name, service] : std::vector<std::pair<std::string, std::string>>{
           {"check_service", "api"}, {"get_system_config", "cloud"}, {"check_client_token", "account"}}) {
    callers.emplace_back([&, name, service] {
      while (!stop.load()) {
        ++in_flight;  // before the look at `paused`, so that a pause never misses a starting call
        if (paused.load()) {
          --in_flight;
          std::this_thread::sleep_for(10ms);
          continue;
        }
        CommandRun run{service, Clock::now(), {}, false};
        auto answer = command_test::start_call(name, name == "get_system_config" ? json{{"key", "notice"}} : json::object());
        run.answered = answer->wait(kRequestLimit + 5s);
        run.end = Clock::now();
        {
          std::lock_guard lock(runs_mutex);
          runs.push_back(run);
        }
        --in_flight;
        std::this_thread::sleep_for(50ms);
      }
    });
  }

  std::vector<Stall> stalls;
  struct Recovery {
    std::string fault;
    long took_ms;
    long limit_ms;
  };
  std::vector<Recovery> recoveries;
  std::size_t faults = 0;
  std::size_t base_fds = 0, base_threads = 0, base_tasks = 0;
  // What the process holds with no command under way and the last requests' connections closed.
  struct Holdings {
    std::size_t fds, threads, tasks;
  };
  auto quiet_holdings = [&] {
    paused.store(true);
    while (in_flight.load() > 0) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1500ms);
    Holdings h{count_entries("/proc/self/fd"), count_entries("/proc/self/task"), runtime::live_tasks()};
    paused.store(false);
    return h;
  };

  // Breaks the stream and waits for the next connected event; the limit is the fault's pause + 2 s.
  std::vector<std::string> fault_log;  // "<name>@<ms since the start>"
  auto stream_fault = [&](const std::string& name, std::chrono::milliseconds pause, const std::function<void()>& act) {
    auto before = connected_count();
    auto at = Clock::now();
    fault_log.push_back(name + "@" + std::to_string(ms(at - started)));
    act();
    ++faults;
    auto back = wait_connected(before + 1, pause + 10s);
    long limit = ms(pause + 2s);
    recoveries.push_back({name, back ? ms(*back - at) : -1, limit});
  };

  // Signed in while the account service stalls, so that the token check asks it.
  const std::vector<std::string> kinds = {"drop_mid_chunk", "end",           "bad_gateway", "stall_stream", "refuse",
                                          "sign_in",        "stall_account", "stall_api",   "sign_out"};
  std::size_t round = 0;
  while (Clock::now() - started < kRunFor) {
    for (const auto& kind : kinds) {
      // Notices on the live stream before each fault, all delivered before it strikes.
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(push_notice()) << kind << " round " << round << ": no live stream";
      ASSERT_TRUE(wait_delivered()) << "before " << kind;

      if (kind == "drop_mid_chunk") {
        stream_fault(kind, 2 * kPause, [&] { control({{"cmd", "drop_events"}, {"cut", "data:client_notice@{\"se"}}); });
      } else if (kind == "end") {
        stream_fault(kind, kPause, [&] { control({{"cmd", "end_events"}}); });
      } else if (kind == "bad_gateway") {
        // The end's pause, then the 502 page read as a piece (a pause) and its end (another).
        stream_fault(kind, 3 * kPause, [&] {
          control({{"cmd", "bad_gateway"}, {"times", 1}});
          control({{"cmd", "end_events"}});
        });
      } else if (kind == "stall_stream") {
        stream_fault(kind, kReadLimit + kPause, [&] {
          control({{"cmd", "stall_events"}, {"on", true}});
          std::this_thread::sleep_for(kReadLimit + 100ms);
          control({{"cmd", "stall_events"}, {"on", false}});
        });
      } else if (kind == "refuse") {
        // The end's pause and one pause for each refused connection.
        stream_fault(kind, 3 * kPause, [&] {
          control({{"cmd", "refuse"}, {"service", "account"}, {"count", 2}});
          control({{"cmd", "end_events"}});
        });
      } else if (kind == "stall_account" || kind == "stall_api") {
        std::string service = kind == "stall_account" ? "account" : "api";
        Stall s{service, Clock::now(), {}};
        fault_log.push_back(kind + "@" + std::to_string(ms(s.from - started)));
        control({{"cmd", "fault"}, {"service", service}, {"path", "*"}, {"stall", true}});
        ++faults;
        // The stream opened before stays live through the account service's stall.
        for (int i = 0; i < 10; ++i) {
          std::this_thread::sleep_for(250ms);
          ASSERT_TRUE(push_notice()) << kind;
        }
        ASSERT_TRUE(wait_delivered()) << "during " << kind;
        control({{"cmd", "clear_faults"}});
        s.to = Clock::now();
        stalls.push_back(s);
      } else if (kind == "sign_in" || kind == "sign_out") {
        // A sign-in or sign-out makes the receiver start afresh on its next piece (a heartbeat).
        auto before = delivered().size();
        stream_fault(kind, kHeartbeat, [&] {
          auto answer = kind == "sign_in"
                            ? command_test::start_call("client_login", {{"userName", user_}, {"password", password_}})
                            : command_test::start_call("client_logout", json::object());
          ASSERT_TRUE(answer->wait(10s));
          EXPECT_TRUE(answer->ok()) << answer->value();
        });
        // Notices pushed meanwhile may go with the stream the sign-in ends; none was pushed here.
        EXPECT_EQ(delivered().size(), before);
      }
    }
    ++round;
    if (round == 1) {
      // Every fault has been seen once: what the process holds now is its working set.
      auto h = quiet_holdings();
      base_fds = h.fds;
      base_threads = h.threads;
      base_tasks = h.tasks;
    }
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(push_notice());
  ASSERT_TRUE(wait_delivered());

  auto [fds, threads, tasks] = quiet_holdings();
  stop.store(true);
  for (auto& t : callers) t.join();
  machine.join();
  long fd_growth = static_cast<long>(fds) - static_cast<long>(base_fds);

  // Commands of services that were not stalled while they ran answer within a second; those of a
  // stalled service still answer, after their time-out.
  long max_command_ms = 0;
  std::string slowest;
  std::size_t commands = 0;
  for (const auto& r : runs) {
    ++commands;
    EXPECT_TRUE(r.answered) << r.service << " command at " << ms(r.start - started) << " ms never answered";
    // Account and cloud requests share one client that lets one request through at a time, so a
    // stalled account service holds the cloud's commands up as well.
    auto held_up = [&](const Stall& s) {
      return s.service == r.service || (s.service == "account" && r.service == "cloud");
    };
    bool hit = std::ranges::any_of(stalls, [&](const Stall& s) { return held_up(s) && r.start < s.to && r.end > s.from; });
    if (!hit && ms(r.end - r.start) > max_command_ms) {
      max_command_ms = ms(r.end - r.start);
      slowest = r.service + " at " + std::to_string(ms(r.start - started)) + " ms";
    }
  }

  long max_recover_ms = 0;
  bool recovered = true;
  for (const auto& r : recoveries) {
    if (r.took_ms < 0 || r.took_ms > r.limit_ms) {
      recovered = false;
      ADD_FAILURE() << r.fault << ": connected again after " << r.took_ms << " ms (limit " << r.limit_ms << ")";
    }
    max_recover_ms = std::max(max_recover_ms, r.took_ms);
  }

  auto got = delivered();
  bool in_order = got == pushed_;
  EXPECT_TRUE(in_order) << "pushed " << pushed_.size() << " notices, delivered " << got.size();
  // A timer's lateness counts against the runtime where a plain thread was not as late at the
  // same moment; a loaded machine delays every thread alike.
  long max_lag = std::max(program_lag.beyond(machine_lag), shell_lag.beyond(machine_lag));
  EXPECT_LE(max_command_ms, 1000) << slowest;
  auto all_faults = [&] {
    std::string all;
    for (auto& f : fault_log) all += f + " ";
    return all;
  };
  EXPECT_LE(max_lag, kHeldUpMs) << "late wake-ups: program runtime " << program_lag.worst() << "; shell runtime "
                                << shell_lag.worst() << "; plain thread " << machine_lag.worst()
                                << "; faults: " << all_faults();
  EXPECT_LE(fd_growth, 2) << "descriptors " << base_fds << " -> " << fds;
  EXPECT_LE(threads, base_threads + 2) << "threads " << base_threads << " -> " << threads;

  receiver.cancel();
  lag1.cancel();
  lag2.cancel();
  for (int i = 0; i < 200 && !(receiver.finished() && lag1.finished() && lag2.finished()); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(receiver.finished());
  EXPECT_LE(tasks, base_tasks + 2) << "tasks " << base_tasks << " -> " << tasks;

  bool pass = recovered && in_order && max_command_ms <= 1000 && max_lag <= kHeldUpMs && fd_growth <= 2 &&
              threads <= base_threads + 2 && tasks <= base_tasks + 2 && !HasFailure();
  std::printf("commands %zu, rounds %zu; timer lateness as measured: program runtime %ld ms, shell runtime %ld ms, "
              "plain thread %ld ms\n",
              commands, round, program_lag.max_ms, shell_lag.max_ms, machine_lag.max_ms);
  std::printf("service-faults minutes=%.1f faults=%zu max_recover_ms=%ld pushed=%zu delivered=%zu "
              "max_command_ms=%ld max_timer_lag_ms=%ld fd_growth=%ld verdict=%s\n",
              static_cast<double>(ms(Clock::now() - started)) / 60000.0, faults, max_recover_ms, pushed_.size(),
              got.size(), max_command_ms, max_lag, fd_growth, pass ? "pass" : "fail");
}

}  // namespace
