/*
 * Sets up a phone's record around one input channel, which its sending and receiving ends share,
 * and lets tasks queue key events on it.
 */
#include "store/device_record.hpp"

namespace vantrel_iphone_lib::store {

// Members are built in declaration order, so input_sender already exists when the receiver's lock
// is made from it.
DeviceRecord::DeviceRecord(asio::any_io_executor executor, std::string serial_,
                           std::string product_type_, std::string name_)
    : serial(std::move(serial_)),
      product_type(std::move(product_type_)),
      name(std::move(name_)),
      input_sender(std::make_shared<InputChannel>(executor, kInputCapacity)),
      input_receiver(std::make_shared<AsyncMutex<InputReceiver>>(executor, input_sender)),
      input_task(executor),
      session_id(executor) {}

asio::awaitable<void> send_to_device_channel(std::shared_ptr<InputChannel> sender,
                                             model::SharedKeyEvent event) {
  // A null sender makes this a no-op.
  if (sender) co_await sender->send(std::move(event));
}

bool str_contains(std::string_view text, std::string_view pattern) {
  return text.find(pattern) != std::string_view::npos;
}

}  // namespace vantrel_iphone_lib::store
