/*
 * Builds the messages that tell the page about a phone's screen, and the channel that carries
 * them. A sender wraps each message in a shared constant pointer, and the receiving side copies it
 * out again for its caller.
 */
#include "apple/client_center/frame.hpp"

#include "model/key_event.hpp"

namespace vantrel_iphone_lib::apple::client_center {

// `loading` of 1 sets this apart from a gone message: frame_passes drops it when the phone is not
// in the store, though it carries no size.
Payload Payload::preparing(std::string serial, std::uint8_t device_model) {
  Payload p;
  p.serial = std::move(serial);
  p.device_model = device_model;
  p.loading = 1;
  return p;
}

Payload Payload::gone(std::string serial, std::uint8_t device_model) {
  Payload p;
  p.serial = std::move(serial);
  p.device_model = device_model;
  return p;
}

Payload Payload::stream(std::string serial, std::string model, std::string address, std::uint32_t width,
                        std::uint32_t height, std::uint8_t device_model) {
  Payload p;
  p.serial = std::move(serial);
  p.model = std::move(model);
  p.data = std::move(address);
  p.width = width;
  p.height = height;
  p.device_model = device_model;
  return p;
}

std::string Payload::fmt() const {
  return fmt::format("Payload {{ device_model: {}, width: {}, height: {}, serial: {}, model: {}, loading: {}, data: {} }}",
                     device_model, width, height, model::debug_quote(serial), model::debug_quote(model), loading,
                     model::debug_quote(data));
}

std::string stream_address(std::uint16_t stream_port) {
  return "http://127.0.0.1:" + std::to_string(stream_port) + "/screenshot?rand=12345";
}

// The receiver sits behind an async mutex because ws_writer holds it for its whole life; a later
// writer waits there until the earlier one has ended.
FrameChannel make_frame_channel(boost::asio::any_io_executor executor, std::size_t capacity) {
  auto channel = std::make_shared<FrameChannelType>(executor, capacity);
  return FrameChannel{channel, std::make_shared<store::AsyncMutex<FrameReceiver>>(executor, channel)};
}

boost::asio::awaitable<bool> send_frame(const FrameSender& sender, Payload payload) {
  co_return co_await sender->send(std::make_shared<const Payload>(std::move(payload)));
}

// An ended receive and a null message both come back as none, on which ws_writer stops.
boost::asio::awaitable<std::optional<Payload>> receive_frame(FrameReceiver& receiver) {
  auto shared = co_await receiver.receive();
  if (!shared || !*shared) co_return std::nullopt;
  co_return Payload(**shared);
}

}  // namespace vantrel_iphone_lib::apple::client_center
