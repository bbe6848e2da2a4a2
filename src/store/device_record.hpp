#pragma once
// One connected phone, shared by the device store and every task that looked it up. The record
// is never replaced in place: what changes after it is shared is atomic or behind an async lock.
//
//   auto rec = std::make_shared<store::DeviceRecord>(executor, serial, "iPhone14,2", "My phone");
//   rec->wda_port.store(51234, std::memory_order_relaxed);
//   co_await store::send_to_device_channel(rec->input_sender, model::KeyEvent::into_shared(ev));
//   auto receiver = co_await rec->input_receiver->lock();      // the input task, for its life
//   while (auto ev = co_await receiver->receive()) { ... }

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "model/key_event.hpp"
#include "store/async_mutex.hpp"
#include "store/channel.hpp"
#include "utils/runtime.hpp"

namespace vantrel_iphone_lib::store {

// A phone's input channel holds this many events; the next sender waits.
inline constexpr std::size_t kInputCapacity = 500;

using InputChannel = Channel<model::SharedKeyEvent>;

// The receiving side of a phone's input channel. When it is gone, the channel is closed: events
// sent afterwards (and senders waiting on a full channel) are dropped.
class InputReceiver {
 public:
  explicit InputReceiver(std::shared_ptr<InputChannel> channel) : channel_(std::move(channel)) {}
  InputReceiver(InputReceiver&&) noexcept = default;
  InputReceiver& operator=(InputReceiver&&) = delete;
  ~InputReceiver() {
    if (channel_) channel_->close();
  }

  // The next event, or nullopt once the channel is closed.
  asio::awaitable<std::optional<model::SharedKeyEvent>> receive() { return channel_->receive(); }
  std::optional<model::SharedKeyEvent> try_receive() { return channel_->try_receive(); }

 private:
  std::shared_ptr<InputChannel> channel_;
};

struct DeviceRecord {
  DeviceRecord(asio::any_io_executor executor, std::string serial, std::string product_type,
               std::string name);
  DeviceRecord(const DeviceRecord&) = delete;
  DeviceRecord& operator=(const DeviceRecord&) = delete;

  const std::string serial;
  const std::string product_type;  // e.g. "iPhone14,2": key of the start-up's size table
  const std::string name;          // sent as `model` in the stream announcements

  // The phone's input channel (capacity 500, shared KeyEvents): senders use input_sender, the
  // input task locks input_receiver once and keeps it for its life.
  const std::shared_ptr<InputChannel> input_sender;
  const std::shared_ptr<AsyncMutex<InputReceiver>> input_receiver;
  AsyncMutex<std::optional<runtime::TaskHandle>> input_task;
  AsyncMutex<std::string> session_id;  // the WebDriverAgent session, "" until it exists

  std::atomic<std::uint32_t> frame_width{0};
  std::atomic<std::uint32_t> frame_height{0};
  const std::uint32_t stream_size = 192;
  const std::uint32_t stream_quality = 15;
  const std::uint8_t stream_fps = 2;
  std::atomic<std::uint32_t> width{0};   // screen points
  std::atomic<std::uint32_t> height{0};
  std::atomic<std::uint8_t> scale{3};
  std::atomic<std::uint16_t> wda_port{8100};
  std::atomic<std::uint16_t> mjpeg_port{9100};
  const std::uint8_t device_model = 0;
  std::atomic<bool> landscape{false};
  std::atomic<bool> closed{false};  // set with exchange(); the offline watcher takes the phone off
  std::atomic<bool> text_busy{false};
  // Set once the phone is being taken offline, so that this happens once per record.
  std::atomic<bool> offline_started{false};
};

// Puts an event into a phone's input channel, waiting while it holds 500. When the receiving
// side is gone the event is dropped.
asio::awaitable<void> send_to_device_channel(std::shared_ptr<InputChannel> sender,
                                             model::SharedKeyEvent event);

// True when `pattern` occurs in `text`, byte for byte (an empty pattern occurs in every text).
bool str_contains(std::string_view text, std::string_view pattern);

}  // namespace vantrel_iphone_lib::store
