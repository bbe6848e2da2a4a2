#pragma once
// Action-list replay: a recorded list of key events played back on one phone through its input
// channel, each after its delay, touch and scroll reports rescaled to the phone's current stream
// frame. The page pauses, resumes and stops a running replay through the action store.
//
//   action_play serial, keyEvents → null, once the replay has ended (the page gets `action_stop`
//                                   when the list ran out, nothing when it was stopped)
//   action_act  serial, actType   → null; 0 play, 1 pause, anything else stop
//
// A paused replay asks the action store again every pause_check. Events are handed over the way
// the page's input is (client::offer_input): a phone whose input channel is full or closed loses
// the event, with a warning, so that a phone whose input task is stuck or gone never holds the
// replay and its pause and stop are always seen.

#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shell/invoke.hpp"

namespace vantrel_iphone_lib::apple::command {

struct ReplaySettings {
  std::chrono::milliseconds pause_check{50};
};

ReplaySettings replay_settings();
void set_replay_settings(ReplaySettings settings);

// c' = F × (c ÷ r) in 32-bit floating point, truncated into 0..4294967295 (NaN gives 0).
std::uint32_t scale_coordinate(std::uint32_t c, std::uint32_t recorded_side, std::uint32_t current_side);

// The byte list of a touch report (first byte 2, 32 bytes) or a scroll report (first byte 3,
// 21 bytes) with its position rescaled to the frame (each side taken as its low 16 bits) and that
// frame's size written in; any other list, or one too short to rewrite, comes back unchanged.
std::vector<std::uint8_t> rewrite_for_frame(std::vector<std::uint8_t> event, std::uint32_t frame_width,
                                            std::uint32_t frame_height);

boost::asio::awaitable<void> on_action_play(shell::Invoke call);
boost::asio::awaitable<void> on_action_act(shell::Invoke call);

}  // namespace vantrel_iphone_lib::apple::command
