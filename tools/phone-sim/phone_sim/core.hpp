#pragma once
// Internal to the simulator: the shared state behind Simulator, one Phone per simulated phone,
// and the entry points of its parts (helper lines, agent requests, screen stream).

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "net/http_server.hpp"
#include "net/tcp_server.hpp"
#include "phone_sim/file_tree.hpp"
#include "phone_sim/render.hpp"
#include "phone_sim/simulator.hpp"
#include "phone_sim/tables.hpp"
#include "utils/runtime.hpp"

namespace phone_sim {

namespace asio = boost::asio;

inline constexpr std::string_view kLog = "phone_sim";
inline constexpr std::string_view kBoundary = "BoundaryString";
inline constexpr std::string_view kNoLine = Simulator::kNoLine;

// One encoded screen frame, shared by every client of the phone's stream.
struct Frame {
  std::uint64_t seq = 0;
  std::string part_head;  // "--BoundaryString\r\nContent-Type: image/jpeg\r\nContent-Length: N\r\n\r\n"
  std::string jpeg;
};
using FramePtr = std::shared_ptr<const Frame>;
using FrameChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, FramePtr)>;

// What a picture of the screen shows, copied out of a phone under its lock.
struct ScreenView {
  std::string name, udid, version;
  ScreenSize screen;
  bool locked = false;
  std::string typed_tail;  // the last characters typed
  std::vector<std::pair<double, double>> touches;  // recent touch points, in points
  std::uint64_t counter = 0;
  bool frame_mark = false;
};

struct Phone {
  mutable std::mutex mutex;
  PhoneSnapshot state;  // the stored state (its `files` stay empty: the tree below holds them)
  FileTree files;
  ScreenSize screen;
  std::uint64_t agent_generation = 0;  // bumped on every launch and stop, so stale boot timers do nothing
  int refuse_connects = 0;
  bool stalled = false;  // agent requests wait, unanswered, while set
  bool selected = false;  // "select all" happened and nothing was typed since
  std::map<std::uint16_t, std::unique_ptr<vantrel_iphone_lib::net::HttpServer>> forward_servers;
  // Screen stream.
  std::vector<std::shared_ptr<FrameChannel>> viewers;
  bool ticker_running = false;
  FramePtr latest;  // the last frame encoded, sent at once to a new viewer

  ScreenView view() const;  // with the mutex held
  bool frame_mark = false;
  std::uint64_t frame_seq = 0;
};

struct Core : std::enable_shared_from_this<Core> {
  SimOptions options;
  vantrel_iphone_lib::runtime::ThreadPoolContext pool;

  mutable std::mutex mutex;  // phones, order, faults, helper server, tunnel
  std::map<std::string, std::shared_ptr<Phone>> phones;
  std::vector<std::string> order;  // udids in order of adding
  std::unique_ptr<vantrel_iphone_lib::net::TcpServer> helper;
  std::uint16_t helper_port = 0;
  std::unique_ptr<vantrel_iphone_lib::net::HttpServer> lookup;
  std::uint16_t lookup_port = 0;
  bool tunnel_started = false;
  std::uint64_t next_phone = 1;
  std::map<std::string, LineFault> line_faults;
  std::map<std::pair<std::string, std::string>, AgentFault> agent_faults;  // (udid or "*", route or "*")
  bool stopped = false;

  mutable std::mutex record_mutex;
  std::vector<HelperRecord> helper_records;
  std::vector<AgentRecord> agent_records;
  std::map<std::string, std::size_t> counters;

  asio::any_io_executor executor() { return pool.executor(); }
  std::shared_ptr<Phone> find(const std::string& udid) const;
  // A phone that is plugged in and not rebooting.
  std::shared_ptr<Phone> find_present(const std::string& udid) const;

  vantrel_iphone_lib::Result<void> listen_helper();
  vantrel_iphone_lib::Result<void> start_lookup(std::uint16_t port);  // lookup.cpp
  void stop();

  // Helper lines (helper.cpp).
  std::optional<LineFault> take_line_fault(const std::string& command);
  std::string execute_line(const std::string& line);
  void record_line(HelperRecord record, const std::string& command);

  // Phone life (simulator.cpp).
  void start_agent(const std::shared_ptr<Phone>& phone);
  void stop_agent(Phone& phone);  // with the phone's mutex held
  void drop_forwards(Phone& phone);  // with the phone's mutex held
  void begin_reboot(const std::shared_ptr<Phone>& phone);

  // Agent and stream (agent.cpp).
  vantrel_iphone_lib::Result<std::unique_ptr<vantrel_iphone_lib::net::HttpServer>> open_forward(
      const std::shared_ptr<Phone>& phone, std::uint16_t local_port, std::uint16_t device_port);
  std::optional<AgentFault> take_agent_fault(const std::string& udid, const std::string& method,
                                            const std::string& route);
  void record_request(AgentRecord record);
  static void close_viewers(Phone& phone);  // with the phone's mutex held
  // The phone's screen as it is now, at `width` × `height` pixels.
  static Canvas draw_screen(const struct ScreenView& view, unsigned width, unsigned height);
  // The frame mark: a strip along the top, h / kFrameMarkStripDivisor high, cut into
  // kFrameMarkBlocks equal blocks: white, then the frame number's low kFrameMarkBits bits from the
  // highest (white = 1), then black. The white and black ends tell a reader that it reads a mark.
  static constexpr int kFrameMarkBits = 8;
  static constexpr int kFrameMarkBlocks = kFrameMarkBits + 2;
  static constexpr int kFrameMarkStripDivisor = 10;
  static void draw_frame_mark(Canvas& canvas, std::uint64_t counter);
};

// Serves one helper connection: one line, one reply, close (helper.cpp).
asio::awaitable<void> serve_helper_connection(std::weak_ptr<Core> core,
                                              std::shared_ptr<vantrel_iphone_lib::net::TcpConnection> conn);

// Answers a request the way an injected fault says and records it (agent.cpp): an answered request
// is recorded before its answer goes out.
asio::awaitable<void> answer_fault(vantrel_iphone_lib::net::HttpExchange& ex, const AgentFault& fault,
                                   AgentRecord record, std::weak_ptr<Core> core);

// Splits `text` at ", " into at most `parts` pieces; the last keeps any further ", ".
std::vector<std::string> split_fields(std::string_view text, std::size_t parts);

}  // namespace phone_sim
