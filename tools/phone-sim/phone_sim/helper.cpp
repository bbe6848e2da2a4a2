// The helper's line protocol: one line per connection, a tagged reply, then close.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "phone_sim/core.hpp"
#include "phone_sim/render.hpp"
#include "utils/log.hpp"

namespace phone_sim {

namespace net = vantrel_iphone_lib::net;

// Gives at least one piece, an empty one for empty text, so callers may read the first without a
// check.
std::vector<std::string> split_fields(std::string_view text, std::size_t parts) {
  std::vector<std::string> out;
  while (out.size() + 1 < parts) {
    auto at = text.find(", ");
    if (at == std::string_view::npos) break;
    out.emplace_back(text.substr(0, at));
    text.remove_prefix(at + 2);
  }
  out.emplace_back(text);
  return out;
}

namespace {

// The command a line names: its first word alone for LIST and STAT, else its first two words.
std::string command_of(std::string_view text) {
  // Three pieces are enough to isolate the second word: "DEVICE, INFO, X" gives "DEVICE", "INFO"
  // and the rest, hence "DEVICE, INFO".
  auto words = split_fields(text, 3);
  if (words[0] == "LIST" || words[0] == "STAT" || words.size() < 2) return words[0];
  return words[0] + ", " + words[1];
}

// Removes one line end, the "\n" before the "\r", so that "LIST\r\n" and "LIST\n" both become
// "LIST".
std::string strip_line_end(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Fields after the command words, per command, and whether it has a tunnel twin.
struct CommandShape {
  std::string_view command;
  // How many fields must follow the command words. The last one takes whatever remains of the
  // line, further ", " included.
  std::size_t fields;
};

// The commands execute_line accepts, spelled as command_of builds them. A new command needs an
// entry here as well as a branch there; with only one of the two it is answered as unknown.
constexpr CommandShape kShapes[] = {
    {"DEVICE, LIST", 0},          {"DEVICE, INFO", 1},
    {"DEVICE, REBOOT", 1},        {"LIST", 0},
    {"STAT", 0},                  {"TUNNEL, START", 0},
    {"FORWARD, ADD", 3},          {"FORWARD, DELETE_UDID", 1},
    {"IMAGE, IMPORT_EXIST", 1},   {"WDA, LAUNCH", 1},
    {"APP, LAUNCH_EXIST", 2},     {"APP, LAUNCH_EXIST_TUNNEL", 2},
    {"APP, LIST", 1},             {"APP, LAUNCH", 2},
    {"APP, LAUNCH_TUNNEL", 2},    {"APP, STOP", 2},
    {"APP, STOP_TUNNEL", 2},      {"APP, INSTALL", 2},
    {"APP, INSTALL_TUNNEL", 2},   {"APP, UNINSTALL", 2},
    {"APP, UNINSTALL_TUNNEL", 2}, {"SCREENSHOT, SAVE", 2},
    {"SCREENSHOT, SAVE_TUNNEL", 2}, {"FILE, VIEW", 2},
    {"FILE, REMOVE", 2},          {"FILE, MKDIR", 2},
    {"FILE, PULL", 3},            {"FILE, PUSH", 3},
};

const CommandShape* shape_of(std::string_view command) {
  for (const auto& s : kShapes)
    if (s.command == command) return &s;
  return nullptr;
}

std::string ok() { return "OKAY"; }
// The reason follows the four-letter tag with nothing between them: "FAILtunnel not started".
std::string failed(std::string_view reason) { return "FAIL" + std::string(reason); }

// Adds no line end: DEVICE, LIST appends one per phone, DEVICE, INFO sends the line bare.
std::string device_line(const PhoneSpec& s) {
  return s.udid + ";" + s.name + ";" + s.detail + ";" + s.version + ";" + s.product_type;
}

bool is_tunnel_form(std::string_view command) { return command.ends_with("_TUNNEL"); }

// Reads an app package from the PC: a first line "bundle_id,name,version" when the file holds
// one, else the bundle identifier from the file name ("com.demo.game.ipa").
vantrel_iphone_lib::Result<AppInfo> read_package(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return vantrel_iphone_lib::failf("安装包不存在或无法读取: {}", path);
  std::string first;
  std::getline(in, first);
  if (!first.empty() && first.back() == '\r') first.pop_back();
  AppInfo app;
  auto comma1 = first.find(',');
  auto comma2 = comma1 == std::string::npos ? std::string::npos : first.find(',', comma1 + 1);
  // The first line counts as a description only with two commas, a dot in the part before the
  // first, and no NUL byte, which keeps binary packages from being taken for text.
  // "com.demo.game,Demo,1.2" has its commas at 13 and 18, which gives the name "Demo" and the
  // version "1.2".
  if (comma2 != std::string::npos && first.substr(0, comma1).find('.') != std::string::npos &&
      first.find('\0') == std::string::npos) {
    app.bundle_id = first.substr(0, comma1);
    app.name = first.substr(comma1 + 1, comma2 - comma1 - 1);
    app.version = first.substr(comma2 + 1);
    return app;
  }
  auto stem = std::filesystem::path(path).stem().string();
  // The fallback needs the exact extension ".ipa" and a dot in the remaining name.
  // "com.demo.game.ipa" then gives the identifier "com.demo.game" and the name "game".
  if (std::filesystem::path(path).extension() != ".ipa" || stem.find('.') == std::string::npos)
    return vantrel_iphone_lib::failf("无效的安装包: {}", path);
  app.bundle_id = stem;
  app.name = stem.substr(stem.rfind('.') + 1);
  app.version = "1.0";
  return app;
}

// Stays in the target's folder, because a rename is atomic only within one file system. The
// process id and the serial keep writers apart: "/x/shot.png" with process 42 and serial 0 becomes
// "/x/.shot.png.42.0.part".
std::filesystem::path hidden_name(const std::filesystem::path& target, unsigned serial) {
  auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  return folder / fmt::format(".{}.{}.{}.part", target.filename().string(), ::getpid(), serial);
}

// write() may take only part of the data or be interrupted by a signal, so it is repeated from
// where it stopped. Empty data succeeds without a call.
bool write_all(int fd, const std::string& data) {
  for (std::size_t done = 0; done < data.size();) {
    auto n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A file the PC side watches for (screenshots, pulled files) must never be seen half written: it is
// written without a name and linked in whole. Where the file system has no unnamed files, a hidden
// temporary file is renamed over the target instead.
vantrel_iphone_lib::Result<void> write_pc_file(const std::string& path, const std::string& data) {
  const auto failed = [&] { return vantrel_iphone_lib::failf("无法写入文件: {}", path); };
  // Shared by all calls, and atomic because they can run on several threads at once.
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path target(path);
  auto folder = target.parent_path();
  if (folder.empty()) folder = ".";
  if (target.filename().empty() || std::filesystem::is_directory(target)) return failed();
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) {
    bool ok = write_all(fd, data);
    if (ok) {
      // The link in /proc is how an unnamed file gets its name. AT_SYMLINK_FOLLOW is required,
      // since without it linkat would try to link the /proc entry itself.
      auto self = fmt::format("/proc/self/fd/{}", fd);
      ok = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
      // linkat never replaces an existing name, so EEXIST is the normal outcome when a screenshot
      // is saved twice to one path. Other errors are final.
      if (!ok && errno == EEXIST) {
        // An existing file is replaced whole: link under a hidden name first, then rename over it.
        auto hidden = hidden_name(target, serial++);
        ok = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) == 0 &&
             ::rename(hidden.c_str(), path.c_str()) == 0;
        // The hidden name may already exist when the rename fails, so it is taken away again.
        if (!ok) ::unlink(hidden.c_str());
      }
    }
    ::close(fd);
    return ok ? vantrel_iphone_lib::Result<void>{} : failed();
  }
  // These three errors are the ones open gives where unnamed files are not supported. Anything
  // else, such as a missing folder or no permission, would fail the second way too and is reported
  // at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return failed();
  auto hidden = hidden_name(target, serial++);
  fd = ::open(hidden.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return failed();
  bool ok = write_all(fd, data);
  // close comes first in the condition so that the descriptor is released even after a failed
  // write. Its result counts because some file systems report a write error only then, and a file
  // in doubt must not be renamed into place.
  ok = (::close(fd) == 0) && ok && ::rename(hidden.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(hidden.c_str());
  return ok ? vantrel_iphone_lib::Result<void>{} : failed();
}

vantrel_iphone_lib::Result<std::string> read_pc_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The directory test is separate because opening a directory for reading can succeed on Linux;
  // only the read fails.
  if (!in || std::filesystem::is_directory(path)) return vantrel_iphone_lib::failf("无法读取文件: {}", path);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

// Accepts 1 to 65535 with nothing before or after the digits, so "", "-1", "0" and "8100x" are
// refused. Parsing into a wider type lets 70000 be seen as too large instead of wrapping to 4464.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

// A fault set for the exact command goes before the one for "*", which isn't used up meanwhile.
// With `times` at 2 the first call leaves 1 and the second erases the entry; at 0 or below it
// stays until it is cleared.
std::optional<LineFault> Core::take_line_fault(const std::string& command) {
  std::lock_guard lock(mutex);
  for (const auto& key : {command, std::string("*")}) {
    auto it = line_faults.find(key);
    if (it == line_faults.end()) continue;
    auto fault = it->second;
    if (it->second.times > 0 && --it->second.times == 0) line_faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

// The limit is never taken as less than 2, because half of a single record rounds down to 0 and
// nothing would be dropped. With a limit of 1000, the record after the thousandth first removes
// the oldest 500. The counters are not trimmed, so they can exceed the number of records kept.
void Core::record_line(HelperRecord record, const std::string& command) {
  std::lock_guard lock(record_mutex);
  // A long demo must not grow without end: the oldest half goes when the limit is reached.
  if (helper_records.size() >= std::max<std::size_t>(2, options.record_limit))
    helper_records.erase(helper_records.begin(), helper_records.begin() + static_cast<long>(helper_records.size() / 2));
  helper_records.push_back(std::move(record));
  ++counters[command];
}

// Works in stages: split the line by its command's shape, answer lines that need no connected
// phone, look the phone up, check the iOS version in strict mode, then run the command. It runs
// synchronously on the caller's thread. The core's mutex and a phone's mutex are taken one after
// the other here, not nested, and a new branch should keep to that.
std::string Core::execute_line(const std::string& raw) {
  std::string text = strip_line_end(raw);
  std::string command = command_of(text);
  const CommandShape* shape = shape_of(command);
  if (!shape) return failed("unknown command: " + text);
  std::size_t words = (command == "LIST" || command == "STAT") ? 1 : 2;
  // The limit lets the last field hold ", ": "FILE, PUSH, X, /tmp/a, /Books/b, c" is cut into five
  // pieces, the last being "/Books/b, c". There can be too few pieces but not too many.
  auto f = split_fields(text, words + shape->fields);
  if (f.size() < words + shape->fields) return failed("malformed line: " + text);
  auto field = [&](std::size_t i) -> const std::string& { return f[words + i]; };

  // Lines about no phone.
  if (command == "STAT") return "STAT";
  if (command == "TUNNEL, START") {
    std::lock_guard lock(mutex);
    tunnel_started = true;
    return ok();
  }
  if (command == "LIST" || command == "DEVICE, LIST") {
    std::vector<std::shared_ptr<Phone>> present;
    {
      std::lock_guard lock(mutex);
      // Walks `order` so that phones are listed as they were added. at() throws for an unknown
      // udid, so `order` and `phones` must change together. Only pointers are collected here; each
      // phone is locked after the core's mutex is released.
      for (const auto& udid : order)
        if (auto p = phones.at(udid)) present.push_back(p);
    }
    std::string out = command == "LIST" ? "LIST" : "DATA";
    for (const auto& p : present) {
      std::lock_guard lock(p->mutex);
      if (!p->state.plugged || p->state.rebooting) continue;
      if (command == "LIST") {
        // Hiding affects LIST alone: a hidden phone still appears in DEVICE, LIST and still takes
        // commands.
        if (!p->state.hidden_from_list) out += p->state.spec.udid + "\n";
      } else {
        out += device_line(p->state.spec) + "\n";
      }
    }
    return out;
  }
  if (command == "FORWARD, DELETE_UDID") {
    // Uses find, not find_present, so forwards can also be dropped while a phone is unplugged or
    // rebooting. An unknown udid is answered with OKAY too.
    if (auto phone = find(field(0))) {
      std::lock_guard lock(phone->mutex);
      drop_forwards(*phone);
    }
    return ok();
  }

  // Every other line names a phone that must be connected.
  auto phone = find_present(field(0));
  if (!phone) return failed("device not found: " + field(0));
  const std::string udid = field(0);

  if (is_tunnel_form(command) || command.starts_with("APP, LAUNCH") || command.starts_with("APP, STOP") ||
      command.starts_with("APP, INSTALL") || command.starts_with("APP, UNINSTALL") ||
      command.starts_with("SCREENSHOT") || command == "WDA, LAUNCH") {
    // Without `strict` neither the iOS version nor a started tunnel matters, and both forms of a
    // command work on any phone.
    if (options.strict) {
      std::string version;
      {
        std::lock_guard lock(phone->mutex);
        version = phone->state.spec.version;
      }
      // The classes are 0 for iOS below 15, 1 for 15 and 16, and 2 for 17 and later, as the
      // replies below tell. A version without a class counts as 0.
      auto cls = version_class(version).value_or(0);
      bool tunnel;
      {
        std::lock_guard lock(mutex);
        tunnel = tunnel_started;
      }
      if (command == "WDA, LAUNCH" && cls != 0) return failed("WDA, LAUNCH needs iOS below 15");
      if (command == "APP, LAUNCH_EXIST" && cls != 1) return failed("APP, LAUNCH_EXIST needs iOS 15 or 16");
      // Tunnel forms belong to class 2 alone and need an earlier TUNNEL, START; class 2 in turn
      // refuses the plain forms. A class 1 phone therefore takes "APP, STOP" but not "APP,
      // STOP_TUNNEL".
      if (is_tunnel_form(command)) {
        if (cls != 2) return failed("tunnel lines need iOS 17 or later");
        if (!tunnel) return failed("tunnel not started");
      } else if (cls == 2 && command != "WDA, LAUNCH") {
        return failed("iOS 17 and later need the tunnel form");
      }
    }
  }
  // Cuts the seven characters of "_TUNNEL", so "APP, STOP_TUNNEL" becomes "APP, STOP" and both
  // forms share one branch below.
  std::string base = is_tunnel_form(command) ? command.substr(0, command.size() - 7) : command;

  if (command == "DEVICE, INFO") {
    std::lock_guard lock(phone->mutex);
    return "DATA" + device_line(phone->state.spec);
  }
  if (command == "DEVICE, REBOOT") {
    begin_reboot(phone);
    return ok();
  }
  if (command == "IMAGE, IMPORT_EXIST") {
    std::lock_guard lock(phone->mutex);
    // Launching the agent is refused until this has been set.
    phone->state.image_mounted = true;
    return ok();
  }
  if (command == "FORWARD, ADD") {
    auto local = parse_port(field(1));
    auto device = parse_port(field(2));
    if (!local || !device) return failed("invalid port: " + field(1) + ", " + field(2));
    if (*device != 8100 && *device != 9100) return failed(fmt::format("no service on device port {}", *device));
    bool replaced = false;
    {
      std::lock_guard lock(phone->mutex);
      if (auto it = phone->forward_servers.find(*local); it != phone->forward_servers.end()) {
        // Repeating the same pair of ports changes nothing and keeps the listener. Another device
        // port on the same local port stops the old listener first, since both would need the same
        // address.
        if (phone->state.forwards[*local] == *device) return ok();  // already in place
        it->second->stop();
        phone->forward_servers.erase(it);
        phone->state.forwards.erase(*local);
        replaced = true;
      }
    }
    auto server = open_forward(phone, *local, *device);
    // The listener just stopped closes on its own strand: give it a moment to let the port go.
    for (int attempt = 0; !server && replaced && attempt < 50; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      server = open_forward(phone, *local, *device);
    }
    if (!server) return failed(server.error().message);
    std::lock_guard lock(phone->mutex);
    // The listener and its entry in `state.forwards` are set under one lock, because the check for
    // an existing forward reads them together.
    phone->forward_servers[*local] = std::move(*server);
    phone->state.forwards[*local] = *device;
    return ok();
  }
  if (command == "WDA, LAUNCH" || base == "APP, LAUNCH_EXIST") {
    std::string bundle = command == "WDA, LAUNCH" ? std::string(kAgentRunner) : field(1);
    {
      std::lock_guard lock(phone->mutex);
      // Checked in this order: image mounted, app installed, app is the runner. With several
      // causes at once, the first decides the reply.
      if (!phone->state.image_mounted) return failed("developer image is not mounted");
      bool installed = false;
      for (const auto& app : phone->state.apps) installed = installed || app.bundle_id == bundle;
      if (!installed) return failed("app not installed: " + bundle);
      if (bundle != kAgentRunner) return failed("not a test runner: " + bundle);
    }
    // The phone's mutex is released by now; core.hpp marks stop_agent, but not start_agent, as
    // called with it held.
    start_agent(phone);
    return ok();
  }
  if (command == "APP, LIST") {
    std::lock_guard lock(phone->mutex);
    std::string out = "DATA";
    for (const auto& app : phone->state.apps) out += app.bundle_id + "," + app.name + "," + app.version + "\n";
    return out;
  }
  if (base == "APP, LAUNCH" || base == "APP, STOP" || base == "APP, UNINSTALL") {
    std::lock_guard lock(phone->mutex);
    auto& apps = phone->state.apps;
    auto it = std::find_if(apps.begin(), apps.end(), [&](const AppInfo& a) { return a.bundle_id == field(1); });
    if (it == apps.end()) return failed("app not installed: " + field(1));
    if (base == "APP, LAUNCH") it->running = true;
    if (base == "APP, STOP") it->running = false;
    if (base == "APP, UNINSTALL") {
      // The agent can't outlive its app. The mutex stop_agent requires is already held here, and
      // the entry is erased last because `it` is read until then.
      if (it->bundle_id == kAgentRunner) stop_agent(*phone);
      apps.erase(it);
    }
    return ok();
  }
  if (base == "APP, INSTALL") {
    // The package is read before the phone is locked, so a slow disk doesn't hold up other users
    // of the phone. An app with the same identifier is replaced in its place in the list.
    auto app = read_package(field(1));
    if (!app) return failed(app.error().message);
    std::lock_guard lock(phone->mutex);
    auto& apps = phone->state.apps;
    auto it = std::find_if(apps.begin(), apps.end(), [&](const AppInfo& a) { return a.bundle_id == app->bundle_id; });
    if (it != apps.end())
      *it = *app;
    else
      apps.push_back(*app);
    return ok();
  }
  if (base == "SCREENSHOT, SAVE") {
    ScreenView view;
    {
      std::lock_guard lock(phone->mutex);
      // Only the copy is made under the lock. Drawing and encoding take much longer and work on
      // `view` alone, so the phone stays usable meanwhile.
      view = phone->view();
    }
    auto png = encode_png(draw_screen(view, view.screen.width_px(), view.screen.height_px()));
    auto written = write_pc_file(field(1), png);
    return written ? ok() : failed(written.error().message);
  }
  if (command.starts_with("FILE, ")) {
    // Held for the whole command, transfers to and from the PC included, since FileTree has no
    // lock of its own.
    std::lock_guard lock(phone->mutex);
    auto& files = phone->files;
    if (command == "FILE, VIEW") {
      auto names = files.list(field(1));
      if (!names) return failed(names.error().message);
      std::string out = "DATA";
      for (const auto& n : *names) out += n + "\n";
      return out;
    }
    if (command == "FILE, REMOVE") {
      auto r = files.remove(field(1));
      return r ? ok() : failed(r.error().message);
    }
    if (command == "FILE, MKDIR") {
      auto r = files.mkdir(field(1));
      return r ? ok() : failed(r.error().message);
    }
    if (command == "FILE, PULL") {
      auto data = files.read(field(1));
      if (!data) return failed(data.error().message);
      auto w = write_pc_file(field(2), *data);
      return w ? ok() : failed(w.error().message);
    }
    if (command == "FILE, PUSH") {
      auto data = read_pc_file(field(1));
      if (!data) return failed(data.error().message);
      // The PC file's own name is passed as `leaf`: pushing "/tmp/a.txt" to the directory
      // "/Downloads" writes "/Downloads/a.txt", while a target that isn't a directory is used as
      // given.
      auto w = files.write(field(2), std::move(*data), std::filesystem::path(field(1)).filename().string());
      return w ? ok() : failed(w.error().message);
    }
  }
  (void)udid;
  // Reached only by a command that has a shape but no branch above.
  return failed("unknown command: " + text);
}

namespace {

// Suspends the coroutine without blocking its thread. as_tuple hands a timer error over as a
// value, so a cancelled wait ends the pause instead of throwing.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// Reads one line, lets an injected fault take over if one matches, otherwise runs the command. A
// reply is recorded before it is written, so a test that has received it can already find the
// record. The core is held only between waits, through a fresh lock of `weak`.
asio::awaitable<void> serve_helper_connection(std::weak_ptr<Core> weak, std::shared_ptr<net::TcpConnection> conn) {
  auto line = co_await conn->read_line(1024 * 1024);
  auto core = weak.lock();
  if (!core) co_return;
  // A connection that ends without a line is no command of the protocol; a client that opens one
  // (to see whether the helper listens, say) is counted, so that tests can tell.
  if (!line || !*line) {
    std::lock_guard lock(core->record_mutex);
    ++core->counters[std::string(kNoLine)];
    co_return;
  }
  // The time is taken before any fault applies, so a delayed command keeps its time of arrival.
  HelperRecord record{SystemClock::now(), **line, {}};
  std::string command = command_of(strip_line_end(**line));
  // Looked up before the command is checked, so a fault for "*" also answers lines that
  // execute_line would refuse.
  auto fault = core->take_line_fault(command);
  if (fault) {
    switch (fault->kind) {
      // The text goes out exactly as given, without a tag, and the command itself is not run.
      case LineFault::Kind::raw:
        record.reply = fault->text;
        core->record_line(record, command);
        core.reset();
        co_await conn->write(fault->text);
        co_return;
      case LineFault::Kind::fail:
        record.reply = "FAIL" + fault->text;
        core->record_line(record, command);
        core.reset();
        co_await conn->write(record.reply);
        co_return;
      case LineFault::Kind::stall:
        // Recorded with an empty reply, and before the wait, so a test can see the command while
        // its client still hangs.
        core->record_line(record, command);
        core.reset();
        co_await conn->wait_closed();
        co_return;
      case LineFault::Kind::close:
        core->record_line(record, command);
        co_return;
      case LineFault::Kind::delay:
        // The core is let go for the pause and locked again afterwards. If the simulator is gone
        // by then, the command is neither run nor recorded; otherwise it continues below like any
        // other.
        core.reset();
        co_await pause(fault->delay);
        core = weak.lock();
        if (!core) co_return;
        break;
    }
  }
  record.reply = core->execute_line(**line);
  core->record_line(record, command);
  // No task may keep the simulator alive while it waits: the simulator owns the threads.
  core.reset();
  co_await conn->write(record.reply);
}

}  // namespace phone_sim
