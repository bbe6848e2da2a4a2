#pragma once
// The client center: where the phones' tasks meet the page for the live screens. It owns the
// frame channel and the page's local WebSocket server (frames out as "VideoFrame JSON&&address",
// KeyEvent texts in), and starts the device link's long-running tasks: the pushed-message
// receiver, the heartbeat, the helper watchdog and the device reconciliation.
//
//   client_center::StartOptions options;              // the listener: see StartOptions
//   options.allowed_origins = {"app://localhost"};   // the page's own origins
//   options.receive_event = [] { return api::receive_event(); };
//   auto center = client_center::start(std::move(options));
//
// The server serves one page connection at a time; a second one gets its handshake answer only
// when the first has ended. When a connection ends every phone is closed, so that the next one
// receives fresh announcements. A handshake that names a foreign Origin is refused with 403.
// The server and the page's connection run on a thread of their own, apart from the program's
// pool where the phones' tasks run, so that reading the page's input never queues behind it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "apple/client_center/frame.hpp"
#include "apple/timing.hpp"

namespace vantrel_iphone_lib::apple::client_center {

// Process-wide; tests shorten the periods.
struct CenterSettings {
  std::chrono::milliseconds heartbeat_period{60000};
  std::chrono::milliseconds reconcile_period{5000};
  // After the WebSocket port could not be bound: how long until the next try.
  std::chrono::milliseconds bind_retry{2000};
};

CenterSettings center_settings();
void set_center_settings(CenterSettings settings);

struct StartOptions {
  // A TCP socket bound to 127.0.0.1 (and listening, or about to be) whose native handle the
  // server takes over. Without it the server takes the listener that start-up left in the
  // settings store (store::other::take_ws_listener), and without that it binds 127.0.0.1 on the
  // settings store's WebSocket port.
  std::optional<int> listening_socket;
  // Origins whose pages may open the WebSocket ("app://localhost", "http://127.0.0.1:5173").
  // A handshake without an Origin header (not a browser page) is always accepted.
  std::vector<std::string> allowed_origins;
  // The web services' pushed-message receiver; started first, never awaited.
  std::function<boost::asio::awaitable<void>()> receive_event;
  // Leaving these out serves tests that drive one part alone.
  bool watchdog = true;
  bool reconcile = true;
  bool heartbeat = true;
};

class ClientCenter;

// Starts the client center and its tasks on the program's runtime (or `executor`) and returns at
// once. A port that cannot be bound is logged and tried again; everything else starts anyway.
std::shared_ptr<ClientCenter> start(StartOptions options = {});
std::shared_ptr<ClientCenter> start(StartOptions options, boost::asio::any_io_executor executor);

class ClientCenter : public std::enable_shared_from_this<ClientCenter> {
 public:
  struct State;
  explicit ClientCenter(std::shared_ptr<State> state);
  ~ClientCenter();

  // Every producer's copy of the frame sender comes from here.
  FrameSender frame_sender() const;
  // The port the WebSocket server listens on; none while it could not be bound.
  std::optional<std::uint16_t> port() const;
  // Whether a handshake with this Origin header (none: not a browser page) is accepted.
  bool origin_allowed(const std::optional<std::string>& origin) const;

  // Starts the phone's start task unless one for the serial is still under way; false then.
  // Failures of the start are logged when it ends.
  bool start_phone(const std::string& serial);
  // The serials whose start is under way now.
  std::vector<std::string> starts_in_flight() const;

  // Stops everything the center started: the server (the page connection with it), the
  // heartbeat, watchdog and reconciliation, and phone starts still under way. The frame channel
  // stays open. For tests and shut-down; the program itself never stops its center.
  void stop();

  State& state() { return *state_; }

 private:
  std::shared_ptr<State> state_;
};

// The announcement of a phone's screen stream as the page receives it, made from a frame
// message; written as compact JSON with its members in this order.
struct VideoFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string serial;
  std::string serial_num;  // the serial again
  std::string model;
  std::uint8_t loading = 0;  // written as the number 0 or 1

  static VideoFrame from(const Payload& payload);
  std::string json() const;
};

// The text a frame message is sent to the page as: the VideoFrame JSON followed by "&&" and the
// message's data.
std::string frame_text(const Payload& payload);

// Whether the writer sends a frame message, given whether the device store holds its serial:
// never a heartbeat (empty serial), always a stored phone's, and for a phone not stored only
// the announcement that it has gone.
bool frame_passes(const Payload& payload, bool stored);

// The heartbeat: an empty frame message now and then every period, for ever.
boost::asio::awaitable<void> heartbeat_loop(FrameSender frame_sender);

}  // namespace vantrel_iphone_lib::apple::client_center
