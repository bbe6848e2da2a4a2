// The simulator's life, its phones and the public API.
#include "phone_sim/simulator.hpp"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "phone_sim/core.hpp"

namespace phone_sim {

namespace net = vantrel_iphone_lib::net;
using vantrel_iphone_lib::Result;

std::string_view to_string(AgentState state) {
  switch (state) {
    case AgentState::stopped: return "stopped";
    case AgentState::booting: return "booting";
    case AgentState::running: return "running";
  }
  return "?";
}

// ---------------------------------------------------------------- core

std::shared_ptr<Phone> Core::find(const std::string& udid) const {
  // Unplugged phones are found too, since remove_phone leaves them in the map. The shared pointer
  // keeps the phone alive after the lock is gone.
  std::lock_guard lock(mutex);
  auto it = phones.find(udid);
  return it == phones.end() ? nullptr : it->second;
}

// The core mutex is released inside find before the phone's is taken. The answer holds for that
// moment: the phone may be unplugged as soon as this returns.
std::shared_ptr<Phone> Core::find_present(const std::string& udid) const {
  auto phone = find(udid);
  if (!phone) return nullptr;
  std::lock_guard lock(phone->mutex);
  return phone->state.plugged && !phone->state.rebooting ? phone : nullptr;
}

// Opens the helper port and retries up to 50 times, 20 ms apart, so it can block its caller for
// about a second. The handler holds the core weakly because the core owns the server.
Result<void> Core::listen_helper() {
  std::weak_ptr<Core> weak = weak_from_this();
  net::TcpHandler handler = [weak](std::shared_ptr<net::TcpConnection> conn) {
    return serve_helper_connection(weak, std::move(conn));
  };
  // A listener closed a moment ago is closed on its own strand: give it a little time.
  Result<std::unique_ptr<net::TcpServer>> server = vantrel_iphone_lib::fail("not started");
  for (int attempt = 0; attempt < 50; ++attempt) {
    server = net::TcpServer::start(executor(), options.address, helper_port, handler);
    // With port 0 the system picks a free port, so a failure there has nothing to do with an old
    // listener and is not worth waiting for.
    if (server || helper_port == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!server) return std::unexpected(server.error());
  std::lock_guard lock(mutex);
  // Keeps the real port, so that closing and reopening the listener later asks for the same one
  // instead of another free one.
  helper_port = (*server)->port();
  helper = std::move(*server);
  return {};
}

// The flag turns a second call into a no-op. Listeners are stopped under the core mutex, phones
// afterwards under their own. The server objects stay in place here; Simulator::stop drops them
// after the pool has stopped.
void Core::stop() {
  std::vector<std::shared_ptr<Phone>> all;
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    stopped = true;
    if (helper) helper->stop();
    if (lookup) lookup->stop();
    for (auto& [udid, p] : phones) all.push_back(p);
  }
  for (auto& p : all) {
    std::lock_guard lock(p->mutex);
    stop_agent(*p);
    drop_forwards(*p);
  }
}

namespace {

// as_tuple returns a timer error as a value, which is ignored, so `then` runs after a failed wait
// as well. Callbacks therefore have to check for themselves whether they still apply.
asio::awaitable<void> after(std::chrono::milliseconds delay, std::function<void()> then) {
  asio::steady_timer t(co_await asio::this_coro::executor, delay);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  then();
}

}  // namespace

// Does nothing unless the agent is stopped, so launching it again while it boots does not restart
// the delay. Without a delay it is running at once and no timer is spawned.
void Core::start_agent(const std::shared_ptr<Phone>& phone) {
  std::lock_guard lock(phone->mutex);
  if (phone->state.agent != AgentState::stopped) return;
  // The number ties the boot timer to this launch. If launch 5 is stopped (6) and launched again
  // (7), the timer of 5 finds 7 and leaves the new boot to its own timer.
  auto generation = ++phone->agent_generation;
  auto delay = phone->state.spec.boot_delay;
  if (delay.count() <= 0) {
    phone->state.agent = AgentState::running;
    return;
  }
  phone->state.agent = AgentState::booting;
  // A weak pointer, so that a waiting timer does not keep a dropped phone alive.
  std::weak_ptr<Phone> weak = phone;
  asio::co_spawn(executor(), after(delay, [weak, generation] {
    auto p = weak.lock();
    if (!p) return;
    std::lock_guard l(p->mutex);
    if (p->agent_generation == generation && p->state.agent == AgentState::booting) p->state.agent = AgentState::running;
  }), asio::detached);
}

// The caller holds phone.mutex; it is not taken here. Raising the generation makes pending boot
// and reboot timers do nothing when they fire.
void Core::stop_agent(Phone& phone) {
  ++phone.agent_generation;
  phone.state.agent = AgentState::stopped;
  phone.state.session_id.clear();
  close_viewers(phone);
}

// Also called with phone.mutex held. The servers and the port map shown in snapshots are two
// separate records of the same forwards and must be emptied together.
void Core::drop_forwards(Phone& phone) {
  for (auto& [port, server] : phone.forward_servers) server->stop();
  phone.forward_servers.clear();
  phone.state.forwards.clear();
  close_viewers(phone);
}

void Core::begin_reboot(const std::shared_ptr<Phone>& phone) {
  std::uint64_t generation;
  {
    std::lock_guard lock(phone->mutex);
    phone->state.rebooting = true;
    phone->state.image_mounted = false;
    for (auto& app : phone->state.apps) app.running = false;
    stop_agent(*phone);
    drop_forwards(*phone);
    // Read after stop_agent has raised it. A value taken earlier would not match when the timer
    // fires, and the phone would stay in its reboot.
    generation = phone->agent_generation;
  }
  std::weak_ptr<Phone> weak = phone;
  asio::co_spawn(executor(), after(options.reboot_time, [weak, generation] {
    auto p = weak.lock();
    if (!p) return;
    std::lock_guard l(p->mutex);
    // A phone unplugged or rebooted again meanwhile keeps its newer state.
    if (p->agent_generation == generation) p->state.rebooting = false;
  }), asio::detached);
}

// ---------------------------------------------------------------- simulator

Simulator::Simulator(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Simulator::~Simulator() { stop(); }

// The order matters: the listeners read the options and run on the pool, so both must be ready
// first. The second listener is tried only if the first one opened, and `listening` carries
// whichever error came up.
Result<std::unique_ptr<Simulator>> Simulator::start(SimOptions options) {
  auto core = std::make_shared<Core>();
  core->options = std::move(options);
  core->helper_port = core->options.helper_port;
  core->pool.start(std::max(1u, core->options.threads));
  auto listening = core->listen_helper();
  if (listening) listening = core->start_lookup(core->options.lookup_port);
  if (!listening) {
    // The helper may already be listening when the lookup service fails, so the core is stopped
    // before its pool.
    core->stop();
    core->pool.stop();
    return std::unexpected(listening.error());
  }
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<Simulator>(new Simulator(std::move(core)));
}

std::uint16_t Simulator::helper_port() const {
  std::lock_guard lock(core_->mutex);
  return core_->helper_port;
}

std::uint16_t Simulator::lookup_port() const {
  std::lock_guard lock(core_->mutex);
  return core_->lookup_port;
}

// No lock: the options are set in start before the Simulator exists.
bool Simulator::strict() const { return core_->options.strict; }

asio::any_io_executor Simulator::executor() const { return core_->executor(); }

void Simulator::stop() {
  if (!core_) return;
  core_->stop();
  core_->pool.stop();
  // Drops the phones (and with them their listeners) only once no task runs any more.
  std::lock_guard lock(core_->mutex);
  core_->phones.clear();
  core_->helper.reset();
  core_->lookup.reset();
}

namespace {

std::vector<AppInfo> default_apps() {
  return {{std::string(kAgentRunner), "WebDriverAgentRunner-Runner", "1.0", false},
          {"com.example.notes", "Notes Demo", "2.1", false}};
}

// Storage such as apps and files is left alone. Call it with the phone's mutex held, or before
// other threads can reach the phone, as add_phone does.
void plug_in(Phone& p) {
  p.state.plugged = true;
  p.state.rebooting = false;
  p.state.image_mounted = false;
}

}  // namespace

// A known identifier is returned as it is: the phone already there keeps its state and the new
// spec is dropped. The number n is used up even then.
std::string Simulator::add_phone(PhoneSpec spec) {
  auto phone = std::make_shared<Phone>();
  std::lock_guard lock(core_->mutex);
  auto n = core_->next_phone++;
  // n = 1 gives 00008110-001A2B3C00000001, and "Phone 01" as the name.
  if (spec.udid.empty()) spec.udid = fmt::format("00008110-{:016X}", 0x001A2B3C00000000ull + n);
  if (spec.name.empty()) spec.name = fmt::format("Phone {:02}", n);
  if (core_->phones.contains(spec.udid)) return spec.udid;
  phone->screen = screen_size(spec.product_type).value_or(ScreenSize{768, 1024, 2});
  phone->state.spec = spec;
  phone->frame_mark = core_->options.frame_mark;
  phone->state.apps = default_apps();
  plug_in(*phone);
  // Entered into the map when fully set up, which is why its own mutex is not needed above.
  core_->phones[spec.udid] = phone;
  core_->order.push_back(spec.udid);
  return spec.udid;
}

// Ends the live side of the phone but keeps it in the map with its files and apps, which replug
// builds on. A phone that is already unplugged also answers true.
bool Simulator::remove_phone(const std::string& udid) {
  auto phone = core_->find(udid);
  if (!phone) return false;
  std::lock_guard lock(phone->mutex);
  phone->state.plugged = false;
  phone->state.image_mounted = false;
  for (auto& app : phone->state.apps) app.running = false;
  core_->stop_agent(*phone);
  core_->drop_forwards(*phone);
  return true;
}

bool Simulator::replug(const std::string& udid) {
  // Takes and releases the phone's mutex itself, so it must run before the lock below. Between the
  // two, other threads can see the phone unplugged.
  if (!remove_phone(udid)) return false;
  auto phone = core_->find(udid);
  std::lock_guard lock(phone->mutex);
  plug_in(*phone);
  return true;
}

std::vector<std::string> Simulator::udids() const {
  std::vector<std::string> out;
  std::vector<std::shared_ptr<Phone>> all;
  {
    std::lock_guard lock(core_->mutex);
    for (const auto& udid : core_->order) all.push_back(core_->phones.at(udid));
  }
  // Phones are locked after the core mutex is released. Hidden ones are still listed; plugged is
  // the one condition.
  for (const auto& p : all) {
    std::lock_guard lock(p->mutex);
    if (p->state.plugged) out.push_back(p->state.spec.udid);
  }
  return out;
}

std::optional<PhoneSnapshot> Simulator::phone(const std::string& udid) const {
  auto phone = core_->find(udid);
  if (!phone) return std::nullopt;
  std::lock_guard lock(phone->mutex);
  PhoneSnapshot snap = phone->state;
  // Files and viewers are kept outside state, so a plain copy of state would lack them.
  snap.files = phone->files.entries();
  snap.stream_clients = phone->viewers.size();
  return snap;
}

// The callback gets a copy while the phone's mutex is held, so it must not call back into the
// simulator for the same phone. Nothing has been written by then: if it throws, the phone is
// unchanged.
bool Simulator::edit_phone(const std::string& udid, const std::function<void(PhoneSnapshot&)>& edit) {
  auto phone = core_->find(udid);
  if (!phone) return false;
  std::lock_guard lock(phone->mutex);
  PhoneSnapshot snap = phone->state;
  snap.files = phone->files.entries();
  edit(snap);
  // Identity and live state stay as they are; everything stored may change.
  snap.spec.udid = phone->state.spec.udid;
  // The files go back to their own store, and the copy is emptied so that state does not hold them
  // a second time.
  phone->files.assign(snap.files);
  snap.files.clear();
  snap.agent = phone->state.agent;
  snap.session_id = phone->state.session_id;
  snap.forwards = phone->state.forwards;
  snap.plugged = phone->state.plugged;
  snap.rebooting = phone->state.rebooting;
  snap.frames_encoded = phone->state.frames_encoded;
  // A percentage: 250 becomes 100 and 0 becomes 1.
  snap.stream.scaling = std::clamp(snap.stream.scaling, 1.0, 100.0);
  // An unknown product type keeps the previous screen, where add_phone would use its default.
  phone->screen = screen_size(snap.spec.product_type).value_or(phone->screen);
  phone->state = std::move(snap);
  return true;
}

bool Simulator::hide_from_list(const std::string& udid, bool hidden) {
  return edit_phone(udid, [hidden](PhoneSnapshot& s) { s.hidden_from_list = hidden; });
}

void Simulator::set_line_fault(const std::string& command, LineFault fault) {
  std::lock_guard lock(core_->mutex);
  core_->line_faults[command] = std::move(fault);
}

// One fault per phone and route: a second one replaces the first, even if it names another method.
void Simulator::set_agent_fault(const std::string& udid, const std::string& route, AgentFault fault) {
  std::lock_guard lock(core_->mutex);
  core_->agent_faults[{udid, route}] = std::move(fault);
}

bool Simulator::refuse_agent_connections(const std::string& udid, int count) {
  auto phone = core_->find(udid);
  if (!phone) return false;
  std::lock_guard lock(phone->mutex);
  phone->refuse_connects = count;
  return true;
}

bool Simulator::stall_agent(const std::string& udid, bool stalled) {
  auto phone = core_->find(udid);
  if (!phone) return false;
  std::lock_guard lock(phone->mutex);
  phone->stalled = stalled;
  return true;
}

bool Simulator::clear_phone_faults(const std::string& udid) {
  auto phone = core_->find(udid);
  if (!phone) return false;
  {
    std::lock_guard lock(core_->mutex);
    // Matches the identifier exactly, so faults set for "*" stay and go on applying to this phone.
    std::erase_if(core_->agent_faults, [&](const auto& entry) { return entry.first.first == udid; });
  }
  std::lock_guard lock(phone->mutex);
  phone->refuse_connects = 0;
  phone->stalled = false;
  return true;
}

void Simulator::clear_faults() {
  std::vector<std::shared_ptr<Phone>> all;
  {
    std::lock_guard lock(core_->mutex);
    core_->line_faults.clear();
    core_->agent_faults.clear();
    for (auto& [udid, p] : core_->phones) all.push_back(p);
  }
  for (auto& p : all) {
    std::lock_guard lock(p->mutex);
    p->refuse_connects = 0;
    p->stalled = false;
  }
}

// The server is moved out under the core mutex but stopped and waited for without it, so that
// connections still being served can take that mutex and finish.
Result<void> Simulator::set_helper_listening(bool listening) {
  std::unique_ptr<net::TcpServer> closing;
  {
    std::lock_guard lock(core_->mutex);
    if (!listening) {
      closing = std::move(core_->helper);
    } else if (core_->helper) {
      // Already listening counts as success, and the open port is left alone.
      return {};
    }
  }
  if (!listening) {
    if (!closing) return {};
    closing->stop();
    // The listener closes on its own strand; until then a client could still connect and be
    // served, where the caller expects the next connection to be refused. A caller on the
    // simulator's own threads (the control socket) cannot wait for them.
    if (!core_->pool.context().get_executor().running_in_this_thread())
      boost::asio::co_spawn(core_->executor(), closing->stopped(), boost::asio::use_future).get();
    return {};
  }
  // Reached with the mutex released, since listen_helper takes it itself and may sleep between
  // attempts.
  return core_->listen_helper();
}

std::vector<HelperRecord> Simulator::helper_lines() const {
  std::lock_guard lock(core_->record_mutex);
  return core_->helper_records;
}

// An empty identifier returns everything; "lookup" selects the requests to the lookup service,
// which are recorded under that name.
std::vector<AgentRecord> Simulator::agent_requests(const std::string& udid) const {
  std::lock_guard lock(core_->record_mutex);
  if (udid.empty()) return core_->agent_records;
  std::vector<AgentRecord> out;
  for (const auto& r : core_->agent_records)
    if (r.udid == udid) out.push_back(r);
  return out;
}

std::map<std::string, std::size_t> Simulator::counters() const {
  std::lock_guard lock(core_->record_mutex);
  return core_->counters;
}

// Both lists are swapped for empty ones under one lock, so a record lands either in this result or
// in the next.
std::pair<std::vector<HelperRecord>, std::vector<AgentRecord>> Simulator::take_records() {
  std::lock_guard lock(core_->record_mutex);
  return {std::exchange(core_->helper_records, {}), std::exchange(core_->agent_records, {})};
}

// Resets the counters too, unlike take_records.
void Simulator::clear_records() {
  std::lock_guard lock(core_->record_mutex);
  core_->helper_records.clear();
  core_->agent_records.clear();
  core_->counters.clear();
}

}  // namespace phone_sim
