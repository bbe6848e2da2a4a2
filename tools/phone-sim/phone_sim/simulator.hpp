#pragma once
// A simulated device helper with simulated phones behind it, for tests, demos and benchmarks.
//
// The helper side speaks the one-line-per-connection protocol on 127.0.0.1; each phone, once its
// agent has been launched and its ports forwarded, answers the automation agent's HTTP requests
// on one forwarded port and streams its screen as MJPEG on the other. Everything received is
// recorded, and faults can be injected per helper command and per agent path.
//
//   auto sim = phone_sim::Simulator::start({});          // helper on a free port
//   auto udid = (*sim)->add_phone({.version = "17.2"});
//   ... talk to 127.0.0.1:(*sim)->helper_port() ...
//   (*sim)->helper_lines();                               // what arrived

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "net/http_types.hpp"
#include "utils/error.hpp"

namespace phone_sim {

using SystemClock = std::chrono::system_clock;

struct PhoneSpec {
  std::string udid;                      // made up when empty
  std::string name;                      // "Phone <n>" when empty
  std::string detail = "simulated";
  std::string version = "17.2";          // iOS version
  std::string product_type = "iPhone14,2";
  std::chrono::milliseconds boot_delay{0};  // from agent launch until the agent answers
};

struct AppInfo {
  std::string bundle_id;
  std::string name;
  std::string version;
  bool running = false;
};

struct AlbumItem {
  std::string kind;          // "photo" or "video"
  std::string content_type;  // as the upload named it
  std::size_t size = 0;
  std::uint32_t crc32 = 0;   // of the bytes received
};

struct Gesture {
  std::string kind;  // "tap", "tap_landscape", "swipe", "drag"
  std::vector<std::pair<double, double>> points;  // in points, absolute
  double duration_ms = 0;
};

struct StreamSettings {
  unsigned fps = 10;
  unsigned quality = 25;
  double scaling = 100;  // percent of the full pixel size, 1..100
};

enum class AgentState { stopped, booting, running };

struct PhoneSnapshot {
  PhoneSpec spec;
  bool plugged = true;
  bool rebooting = false;
  bool hidden_from_list = false;
  bool image_mounted = false;
  AgentState agent = AgentState::stopped;
  std::string session_id;
  std::map<std::uint16_t, std::uint16_t> forwards;  // local port → device port
  std::vector<AppInfo> apps;
  std::map<std::string, std::optional<std::string>> files;  // path → content (none: directory)
  std::vector<AlbumItem> album;
  std::string pasteboard;
  bool locked = false;
  std::string typed;                 // every text the keyboard received, in order
  std::vector<std::string> buttons;  // pressed hardware buttons
  std::vector<Gesture> gestures;
  StreamSettings stream;
  bool landscape = false;  // the picture is turned: frames are wider than high
  unsigned frame_width = 0, frame_height = 0;  // of the MJPEG frames now
  std::uint64_t frames_encoded = 0;
  std::size_t stream_clients = 0;
  std::size_t agent_connections = 0;  // accepted on the agent's forwarded port, refused ones too
};

// What the helper does to one line instead of (or before) answering it.
struct LineFault {
  enum class Kind {
    raw,    // answer `text` byte for byte (an unknown tag, three bytes, nothing, invalid UTF-8)
    fail,   // answer "FAIL" + `text`
    delay,  // wait `delay`, then answer normally
    stall,  // accept the line and never answer (until the client goes)
    close,  // close the connection without a reply
  };
  Kind kind = Kind::fail;
  std::string text;
  std::chrono::milliseconds delay{0};
  int times = 0;  // how many lines it applies to; 0: every line until cleared
};

// What a phone's agent does to matching requests instead of (or before) answering them.
struct AgentFault {
  std::string method;  // empty: any method
  unsigned status = 0;  // answer with this status and `body` (0: answer normally)
  std::string body;
  std::string content_type = "application/json";
  bool truncate_body = false;  // promise more body than is sent, then close (an unreadable body)
  std::chrono::milliseconds delay{0};  // before the answer
  bool hang = false;   // never answer
  bool drop = false;   // read the request, then close without an answer
  int times = 0;       // 0: every matching request until cleared
};

struct HelperRecord {
  SystemClock::time_point time;
  std::string line;   // as received, "\n" included
  std::string reply;  // as sent (empty when none was sent)
};

struct AgentRecord {
  SystemClock::time_point time;
  std::string udid;
  std::uint16_t device_port = 0;  // 8100 or 9100
  std::string method;
  std::string target;
  std::string route;  // the path with the session id replaced by "{sid}"
  vantrel_iphone_lib::net::HttpHeaderList headers;
  std::string body;  // bodies of media uploads are not kept (see the album)
  std::size_t body_size = 0;
  unsigned status = 0;
};

struct SimOptions {
  std::string address = "127.0.0.1";
  std::uint16_t helper_port = 0;  // 0: a free port
  bool strict = false;  // enforce the tunnel rules and media content types
  // Every stream frame shows its number in a strip of blocks along the top (see draw_screen), so
  // that a viewer can tell from the pixels alone which frame it shows.
  bool frame_mark = false;
  unsigned threads = 2;
  std::chrono::milliseconds reboot_time{2000};  // how long a rebooting phone stays away
  std::uint16_t lookup_port = 0;  // the app-lookup service (icons of installed apps); 0: a free port
  std::size_t record_limit = 100000;  // the recorder keeps at most this many lines and requests each
  // How long the agent keeps an idle keep-alive connection open before it closes it.
  std::chrono::milliseconds agent_idle_timeout{60000};
};

struct Core;

class Simulator {
 public:
  static vantrel_iphone_lib::Result<std::unique_ptr<Simulator>> start(SimOptions options);
  ~Simulator();  // stops
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  std::uint16_t helper_port() const;
  // The app-lookup service: GET /lookup?bundleId=<id> (faults: set_agent_fault("lookup", ...)).
  std::uint16_t lookup_port() const;
  bool strict() const;
  // The simulator's own threads, for servers that belong with it (the control socket).
  boost::asio::any_io_executor executor() const;
  void stop();

  // Phones. add_phone answers the identifier; the others answer false for an unknown one.
  std::string add_phone(PhoneSpec spec = {});
  bool remove_phone(const std::string& udid);  // unplugged: gone from the lists, forwards closed
  bool replug(const std::string& udid);        // unplugged and plugged in again, storage kept
  std::vector<std::string> udids() const;      // every phone plugged in, in order of adding
  std::optional<PhoneSnapshot> phone(const std::string& udid) const;
  // Changes a phone's stored state (apps, files, pasteboard, lock, boot delay ...) directly.
  bool edit_phone(const std::string& udid, const std::function<void(PhoneSnapshot&)>& edit);

  // LIST glitches: a hidden phone is left out of "LIST" (it still answers everything else).
  bool hide_from_list(const std::string& udid, bool hidden);

  // Faults. A command is named by its words as sent ("DEVICE, INFO", "LIST"); "*" is every line.
  void set_line_fault(const std::string& command, LineFault fault);
  // A route is the path with "{sid}" for the session id ("/session/{sid}/wda/copy"); "*" is every
  // route. `udid` "*" applies to every phone (and the lookup service); "lookup" to the lookup service.
  void set_agent_fault(const std::string& udid, const std::string& route, AgentFault fault);
  // The next `count` connections to the phone's agent port are closed at once.
  bool refuse_agent_connections(const std::string& udid, int count);
  // A stalled agent holds every request it receives, unanswered, until the stall ends; then it
  // answers them all as usual (an agent that hangs for a while and comes back).
  bool stall_agent(const std::string& udid, bool stalled);
  // Ends the faults set for this one phone (its agent faults, refused connections and stall).
  bool clear_phone_faults(const std::string& udid);
  void clear_faults();
  // Stops or resumes listening on the helper port (connections are then refused).
  vantrel_iphone_lib::Result<void> set_helper_listening(bool listening);

  // Recorder.
  std::vector<HelperRecord> helper_lines() const;
  std::vector<AgentRecord> agent_requests(const std::string& udid = {}) const;
  // Lines per command, requests per "METHOD route", and helper connections that ended without a
  // line under kNoLine.
  static constexpr std::string_view kNoLine = "(no line)";
  std::map<std::string, std::size_t> counters() const;
  void clear_records();
  // The lines and requests recorded so far, taken out of the recorder in one step, so that a
  // reader that polls misses none (the counters stay).
  std::pair<std::vector<HelperRecord>, std::vector<AgentRecord>> take_records();

 private:
  explicit Simulator(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

std::string_view to_string(AgentState state);

}  // namespace phone_sim
