#pragma once
// The Open API server: a WebSocket listener on 127.0.0.1 for the user's scripts and the program's
// own page, its connection registry, and the routing of every reply and relayed message to the
// writer of the connection it is meant for.
//
//   auto& api = open_api::connection::program_open_api();   // the program's, port 33333
//   co_await api.open_api_ws_connect();                        // listens (once); "openapi.portError"
//   co_await api.open_api_send_message(reply, sender_id);      // to the connection(s) it names
//
// Each connection gets, once its handshake has succeeded, the next id ("0", "1", ...), a message
// channel of 10 places in the registry, a reader that answers its messages one at a time
// (connection_loop.cpp) and a writer that alone writes to its socket (connection_writer.cpp).
//
// Who may connect: a handshake without an Origin header (a script) is served; one whose Origin
// is one of the page's own is served and may announce itself as the page ("web_conn_request");
// any other Origin (a web page in the user's browser) is refused with 403. Handshakes run in the
// connection's own task with a time limit, so a silent peer holds up nobody else.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "open_api/records.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::open_api::connection {

inline constexpr std::string_view kLogTarget = "vantrel_iphone_lib::open_api::connection";
inline constexpr std::uint16_t kOpenApiPort = 33333;
// Messages waiting for one connection's writer; a further sender waits, or its message is
// dropped (see open_api_send_message).
inline constexpr std::size_t kChannelCapacity = 10;
// Control frames (pings, pongs, a close) that may wait for a busy reader.
inline constexpr std::size_t kControlBacklog = 64;
// The environment variable that moves the program's listener off its usual port (tests).
inline constexpr const char* kPortVariable = "VANTREL_OPEN_API_PORT";

using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

struct Settings {
  std::uint16_t port = kOpenApiPort;  // 0 picks a free port (see OpenApi::port)
  // Origins of the program's own page ("app://localhost", "http://127.0.0.1:41234").
  std::vector<std::string> page_origins;
  // While the server is marked closed, how long a new connection is held before it is closed.
  std::chrono::milliseconds refuse_delay{100};
  // The pause before the writer's follow-up of a key press or a click.
  std::chrono::milliseconds follow_up_delay{50};
  std::chrono::milliseconds handshake_timeout{10000};
  std::size_t message_limit = 16 * 1024 * 1024;  // a larger message ends its connection
  // At most one warning per connection in this time about messages dropped for it.
  std::chrono::milliseconds drop_warning_interval{5000};
  Sleeper sleep;  // empty: a real timer
};

// A handle on the server's state (copies share it) and what the other parts of the Open API call
// on it. The program has one (program_open_api); tests make their own.
class OpenApi {
 public:
  struct State;
  static OpenApi create(boost::asio::any_io_executor executor, Settings settings);
  explicit OpenApi(std::shared_ptr<State> state);

  // The command open_api_ws_connect: marks the server open and starts its listener unless it
  // runs. Fails with open_api_port_error() when the port cannot be bound or the server was
  // marked closed meanwhile.
  Result<void> open_api_ws_connect();
  // The command open_api_ws_closed: new connections are refused, and each open one ends after
  // the next message it sends.
  void open_api_ws_closed();
  // The command stop_open_api_listener: closes the listener (completing once it is closed, so
  // the port can be bound again); connections already open go on.
  boost::asio::awaitable<void> stop_open_api_listener();

  // Hands `message` to the connections it names: with is_from to `from`, then to `to` when it
  // differs. `sender` is the id of the connection whose reader sends it. A send waits for room in
  // a full channel only when the channel is the sender's own or the page's; any other full
  // channel (a script that stopped reading) loses the message, with a warning now and then.
  boost::asio::awaitable<void> open_api_send_message(ToResult message, std::string_view sender);

  // The id of the connection that announced itself as the page; empty while none has, which
  // names no connection (ids are never empty).
  std::string web_connection_id_text() const;
  // Records `id` as the page's connection (a "web_conn_request" from a page origin).
  void set_web_connection(std::uint64_t id);

  // The listener's port while it listens.
  std::optional<std::uint16_t> port() const;
  // Connections in the registry now.
  std::size_t connection_count() const;
  bool is_page_origin(std::string_view origin) const;
  void set_page_origins(std::vector<std::string> origins);
  Settings settings() const;
  boost::asio::any_io_executor executor() const;

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// The error whose text is "openapi.portError" (a key of the page's translations).
Error open_api_port_error();

// The program's Open API, made on first use on the program's runtime; its port is 33333 unless
// VANTREL_OPEN_API_PORT says otherwise.
OpenApi& program_open_api();

}  // namespace vantrel_iphone_lib::open_api::connection
