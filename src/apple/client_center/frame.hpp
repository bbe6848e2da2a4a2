#pragma once
// Frame messages: how a phone's tasks announce its screen stream to the page. Producers put
// shared Payload records into the frame channel; the writer of the page's WebSocket connection
// is its only consumer and holds the receiving side's lock while it runs.
//
//   auto channel = client_center::make_frame_channel(executor);       // capacity 30000
//   client_center::FrameSender sender = channel.sender;
//   bool sent = co_await client_center::send_frame(sender, client_center::Payload::gone(serial, 0));
//   auto receiver = co_await channel.receiver->lock();
//   std::optional<client_center::Payload> next = co_await client_center::receive_frame(*receiver);

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "store/async_mutex.hpp"
#include "store/channel.hpp"

namespace vantrel_iphone_lib::apple::client_center {

// One frame message. Its kind shows in its values:
//   being prepared: serial, width 0, height 0, loading 1, model and data empty;
//   stream announcement: serial, model, data (the stream address), frame size, loading 0;
//   gone: serial, width 0, height 0, loading 0, model and data empty;
//   heartbeat: everything empty or zero.
struct Payload {
  std::uint8_t device_model = 0;  // carried, never sent to the page
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string serial;
  std::string model;  // the phone's name
  std::uint8_t loading = 0;
  std::string data;  // "http://127.0.0.1:<stream port>/screenshot?rand=12345", or empty

  bool operator==(const Payload&) const = default;

  static Payload preparing(std::string serial, std::uint8_t device_model);
  static Payload gone(std::string serial, std::uint8_t device_model);
  static Payload stream(std::string serial, std::string model, std::string address, std::uint32_t width,
                        std::uint32_t height, std::uint8_t device_model);
  static Payload heartbeat() { return {}; }

  // The debug text: Payload { device_model: 0, width: 0, ..., data: "" }.
  std::string fmt() const;
};

// The address the page loads a phone's stream from.
std::string stream_address(std::uint16_t stream_port);

inline constexpr std::size_t kFrameCapacity = 30000;

using SharedPayload = std::shared_ptr<const Payload>;
using FrameChannelType = store::Channel<SharedPayload>;
// The sending side, shared by every producer.
using FrameSender = std::shared_ptr<FrameChannelType>;

// The receiving side, which only one consumer uses at a time.
class FrameReceiver {
 public:
  explicit FrameReceiver(std::shared_ptr<FrameChannelType> channel) : channel_(std::move(channel)) {}
  boost::asio::awaitable<std::optional<SharedPayload>> receive() { return channel_->receive(); }

 private:
  std::shared_ptr<FrameChannelType> channel_;
};

struct FrameChannel {
  FrameSender sender;
  std::shared_ptr<store::AsyncMutex<FrameReceiver>> receiver;
};

FrameChannel make_frame_channel(boost::asio::any_io_executor executor, std::size_t capacity = kFrameCapacity);

// Wraps the record in a shared allocation of its own and sends it, waiting while the channel is
// full. False only when the channel is closed.
boost::asio::awaitable<bool> send_frame(const FrameSender& sender, Payload payload);

// The next record, taken back out of its allocation; none once the channel is closed.
boost::asio::awaitable<std::optional<Payload>> receive_frame(FrameReceiver& receiver);

}  // namespace vantrel_iphone_lib::apple::client_center

template <>
struct fmt::formatter<vantrel_iphone_lib::apple::client_center::Payload> : fmt::formatter<std::string> {
  auto format(const vantrel_iphone_lib::apple::client_center::Payload& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(p.fmt(), ctx);
  }
};
