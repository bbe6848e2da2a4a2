#pragma once
// Internal to the Open API's connection sources: the server's state, a connection's message
// channel, and the reader and writer tasks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/http_server.hpp"
#include "net/websocket.hpp"
#include "open_api/connection.hpp"
#include "store/channel.hpp"

namespace vantrel_iphone_lib::open_api::connection {

// Records are shared, never changed once queued: one relayed record can wait in two channels.
// The channel ends with finish() (see Outbox), never with an empty record.
using Message = std::shared_ptr<const ToResult>;
using MessageChannel = store::Channel<Message>;

// The sending end of one connection's message channel. The registry holds it, and so does each
// send in progress; when the last holder lets go, the channel is finished: the writer still
// writes what was queued before the connection ended, then ends.
class Outbox {
 public:
  Outbox(std::string id, std::shared_ptr<MessageChannel> channel) : id_(std::move(id)), channel_(std::move(channel)) {}
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  const std::string& id() const { return id_; }
  MessageChannel& channel() { return *channel_; }
  // Notes a message lost because the channel was full; warns at most once per interval.
  void dropped(std::chrono::milliseconds interval);

 private:
  std::string id_;
  std::shared_ptr<MessageChannel> channel_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_warning_{};
  std::uint64_t unreported_ = 0;
};

struct OpenApi::State {
  static constexpr std::uint64_t kNoPage = std::numeric_limits<std::uint64_t>::max();

  State(boost::asio::any_io_executor ex, Settings s) : executor(std::move(ex)), settings(std::move(s)) {}

  boost::asio::any_io_executor executor;

  mutable std::mutex mutex;  // guards settings and server
  Settings settings;
  std::unique_ptr<net::HttpServer> server;  // the listener while it runs

  std::atomic<bool> stop_flag{false};
  std::atomic<std::uint64_t> connection_counter{0};
  std::atomic<std::uint64_t> web_connection_id{kNoPage};

  // The registry: held only for a look-up, an insertion or a removal, never while waiting.
  mutable std::mutex registry_mutex;
  std::unordered_map<std::string, std::shared_ptr<Outbox>> channels;

  Settings settings_now() const {
    std::lock_guard lock(mutex);
    return settings;
  }
  std::shared_ptr<Outbox> find(const std::string& id) const {
    std::lock_guard lock(registry_mutex);
    auto it = channels.find(id);
    return it == channels.end() ? nullptr : it->second;
  }
};

// Waits `duration` with the settings' sleeper, or a real timer.
boost::asio::awaitable<void> pause(const Settings& settings, std::chrono::milliseconds duration);

// The reader of one connection: answers its messages one at a time, in arrival order, and takes
// the connection out of the registry when it ends. `page_origin`: the handshake carried an Origin
// of the page's own.
boost::asio::awaitable<void> open_api_connection_loop(OpenApi api, std::string id,
                                                      std::shared_ptr<net::WebSocket> ws, bool page_origin);

// The writer of one connection: writes what its channel brings until the channel's sending end
// is gone.
boost::asio::awaitable<void> open_api_connection_writer(OpenApi api, std::string id,
                                                        std::shared_ptr<net::WebSocket> ws,
                                                        std::shared_ptr<MessageChannel> channel);

}  // namespace vantrel_iphone_lib::open_api::connection
