#pragma once
// The input task of one prepared phone: the only consumer of the phone's input channel. It takes
// the page's events one after the other and turns each into agent requests: key and text
// reports, touches and wheel steps (gesture.hpp), and new stream parameters, which it announces
// to the page again. A request it cannot do without (home button, stream settings, the frame
// channel) closes the phone and ends the task; the phone's watcher then takes the phone offline.
//
//   auto task = runtime::spawn(ex, client::input_loop(record, record->input_receiver, frames,
//                                                     record->serial, record->name), "input task");

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "apple/client/control_message.hpp"
#include "apple/client_center/frame.hpp"
#include "apple/timing.hpp"
#include "store/async_mutex.hpp"

namespace vantrel_iphone_lib::store {
struct DeviceRecord;
class InputReceiver;
}  // namespace vantrel_iphone_lib::store

namespace vantrel_iphone_lib::apple::client {

// Process-wide; tests record the waits instead of sleeping.
struct InputSettings {
  // Between a stream change and its announcement, so that the agent streams the new size when
  // the page reloads the picture.
  std::chrono::milliseconds announce_pause{300};
  Sleeper sleep = real_sleep;  // the events' delays and the pause above
  SteadyNow now = real_now;    // the gestures' clock
};

InputSettings input_settings();
void set_input_settings(InputSettings settings);

// The plain and shifted one-character texts of a key code of the Android key constants (letters,
// digits of both rows, punctuation, the number pad's operators); none for a code without text.
struct KeyText {
  std::string_view plain;
  std::string_view shifted;
};
std::optional<KeyText> key_text(std::uint32_t key_code);

// What a key report asks of the agent.
enum class KeyAction { none, home, select_all, copy, type };
struct KeyPlan {
  KeyAction action = KeyAction::none;
  std::string text;  // for type: the one key text sent (may be empty)
  bool operator==(const KeyPlan&) const = default;
};
KeyPlan plan_key(const KeyReport& report);

// The stream a code-1 event asks for: the longer side in pixels, frame rate and quality; none
// when an index lies beyond its table.
struct StreamPlan {
  std::uint32_t size = 0;
  std::uint8_t framerate = 0;
  std::uint8_t quality = 0;
  bool operator==(const StreamPlan&) const = default;
};
std::optional<StreamPlan> plan_stream(std::uint64_t size_scale, std::uint64_t bit_rate, std::uint8_t screen_model,
                                      std::int32_t fps_model);

// Runs until the channel closes, the task is cancelled, or a failure closes the phone.
boost::asio::awaitable<void> input_loop(std::shared_ptr<store::DeviceRecord> record,
                                        std::shared_ptr<store::AsyncMutex<store::InputReceiver>> receiver,
                                        client_center::FrameSender frame_sender, std::string serial,
                                        std::string name);

}  // namespace vantrel_iphone_lib::apple::client
