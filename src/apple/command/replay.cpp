/*
 * Plays a recorded list of key events on one phone and lets the page steer the running replay. The
 * two commands share nothing but the state kept per serial in the action store: on_action_act
 * writes it, and the loop in on_action_play reads it before each event. An event is taken from the
 * queue, waited for, rescaled to the frame size the phone's record holds at that moment, and
 * offered to the phone's input channel. The entry in the store is set before the loop and removed
 * after it.
 */
#include "apple/command/replay.hpp"

#include <algorithm>
#include <deque>

#include "apple/client/input_handoff.hpp"
#include "apple/command/common.hpp"
#include "apple/settings_cell.hpp"
#include "apple/timing.hpp"
#include "model/key_event.hpp"
#include "store/action.hpp"
#include "store/client.hpp"
#include "store/emits.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::apple::command {

namespace {

// Bytes needed before a report may be rewritten. They also bound the copying, so a longer list
// comes back cut to this length.
constexpr std::size_t kTouchLength = 32;
constexpr std::size_t kScrollLength = 21;

// Big-endian read of width bytes. The caller must have checked that at + width lies within the
// list, and width may be at most 4, or the first bytes are shifted out of the value.
std::uint32_t read_be(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
  return value;
}

void write_be(std::vector<std::uint8_t>& out, std::uint32_t value, std::size_t width) {
  // Highest byte first, the reverse of read_be: 1080 (0x0438) in two bytes is 0x04, 0x38. The test
  // decrements i, so the unsigned counter stops at zero without wrapping.
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& from, std::size_t begin,
            std::size_t end) {
  out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(begin),
             from.begin() + static_cast<std::ptrdiff_t>(end));
}

void log_rescale(std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y, std::uint32_t fw,
                 std::uint32_t fh, std::uint32_t x2, std::uint32_t y2) {
  VLOG_DEBUG(kLogTarget, "原width:{}, height:{}, x:{}, y:{}", w, h, x, y);
  VLOG_DEBUG(kLogTarget, "现width:{}, height:{}, x:{}, y:{}", fw, fh, x2, y2);
}

}  // namespace

ReplaySettings replay_settings() { return settings_cell_of<ReplaySettings>().get(); }
void set_replay_settings(ReplaySettings settings) { settings_cell_of<ReplaySettings>().set(settings); }

std::uint32_t scale_coordinate(std::uint32_t c, std::uint32_t recorded_side, std::uint32_t current_side) {
  // A recorded side of 0 does not trap in floating point: 0 ÷ 0 is NaN and ends as 0, while 5 ÷ 0
  // is infinity and ends at the upper limit if current_side is above zero. An ordinary case: 540
  // of 1080 on a side of 750 gives 0.5 and then 375.
  const float quotient = static_cast<float>(c) / static_cast<float>(recorded_side);
  const float scaled = static_cast<float>(current_side) * quotient;
  // Written as a negation because a comparison with NaN is false, so NaN takes this way out too.
  if (!(scaled > 0.0f)) return 0;  // NaN, zero and below
  // Converting a float outside the target's range is undefined in C++, so 2^32 and above are
  // caught before the cast.
  if (scaled >= 4294967296.0f) return 4294967295u;
  return static_cast<std::uint32_t>(scaled);
}

std::vector<std::uint8_t> rewrite_for_frame(std::vector<std::uint8_t> event, std::uint32_t frame_width,
                                            std::uint32_t frame_height) {
  if (event.empty()) return event;
  // The report has two bytes for each side. Scaling with the same low 16 bits that are written
  // keeps position and size in agreement.
  const std::uint32_t W = frame_width & 0xFFFF;
  const std::uint32_t H = frame_height & 0xFFFF;
  std::vector<std::uint8_t> out;
  // Touch layout as used here: x at 10 and y at 14 in four bytes each, width at 18 and height at
  // 20 in two each. Bytes 0 to 9 and 22 to 31 are carried over untouched, so the length stays 32.
  if (event[0] == 2 && event.size() >= kTouchLength) {
    const std::uint32_t w = read_be(event, 18, 2), h = read_be(event, 20, 2);
    const std::uint32_t x = read_be(event, 10, 4), y = read_be(event, 14, 4);
    const std::uint32_t x2 = scale_coordinate(x, w, W), y2 = scale_coordinate(y, h, H);
    log_rescale(w, h, x, y, W, H, x2, y2);
    out.reserve(kTouchLength);
    append(out, event, 0, 10);
    write_be(out, x2, 4);
    write_be(out, y2, 4);
    write_be(out, W, 2);
    write_be(out, H, 2);
    append(out, event, 22, kTouchLength);
    return out;
  }
  // Scroll layout as used here: x at 1, y at 5, width at 9, height at 11, with the same field
  // widths as a touch. Byte 0 and bytes 13 to 20 are carried over.
  if (event[0] == 3 && event.size() >= kScrollLength) {
    const std::uint32_t x = read_be(event, 1, 4), y = read_be(event, 5, 4);
    const std::uint32_t w = read_be(event, 9, 2), h = read_be(event, 11, 2);
    // A list recorded in landscape (width not below height) meets the frame's sides exchanged.
    const std::uint32_t fx = w < h ? W : H;
    const std::uint32_t fy = w < h ? H : W;
    const std::uint32_t x2 = scale_coordinate(x, w, fx), y2 = scale_coordinate(y, h, fy);
    log_rescale(w, h, x, y, fx, fy, x2, y2);
    out.reserve(kScrollLength);
    append(out, event, 0, 1);
    write_be(out, x2, 4);
    write_be(out, y2, 4);
    write_be(out, W, 2);
    write_be(out, H, 2);
    append(out, event, 13, kScrollLength);
    return out;
  }
  return event;
}

asio::awaitable<void> on_action_play(shell::Invoke call) {
  auto args = args_or_reject<std::string, std::vector<model::KeyEvent>>(call, "serial", "keyEvents");
  if (!args) co_return;
  auto& [serial, events] = *args;
  VLOG_DEBUG(kLogTarget, "action_play serial:{}, key_event:{}", serial, model::debug_string(events));
  // Read once, so a changed pause_check applies from the next replay on.
  const auto s = replay_settings();

  // Overwrites whatever an earlier on_action_act left for this serial; a leftover stop would
  // otherwise end the replay before its first event.
  co_await store::action::set_state(serial, store::action::kPlay);
  std::deque<model::KeyEvent> queue(std::make_move_iterator(events.begin()),
                                    std::make_move_iterator(events.end()));
  events.clear();

  for (;;) {
    auto state = co_await store::action::get_state(serial);  // nullopt (no entry): play
    if (state == store::action::kPause) {
      co_await real_sleep(s.pause_check);
      continue;
    }
    // Tested before the empty queue: a stop that arrives after the last event ends the replay
    // without the action_stop text.
    if (state == store::action::kStop) break;
    if (queue.empty()) {
      VLOG_DEBUG(kLogTarget, "动作播放完啦");
      co_await store::emits::send(store::emits::action_stop_text(serial));
      break;
    }
    model::KeyEvent event = std::move(queue.front());
    queue.pop_front();
    // The state is not read again between this wait and the handover, so a pause or stop set
    // meanwhile takes effect on the next turn, after this event. The delay is then cleared because
    // it has been spent.
    if (event.delay > 0) {
      co_await real_sleep(event_delay(event.delay));
      event.delay = 0;
    }
    // A phone that is not in the store now loses this event; one that comes back gets the rest.
    if (auto record = co_await store::client::query(serial)) {
      // The frame size is loaded for each event, so a list keeps fitting when the phone's stream
      // changes size during the replay.
      if (!event.event.empty() && (event.event[0] == 2 || event.event[0] == 3))
        event.event = rewrite_for_frame(std::move(event.event), record->frame_width.load(std::memory_order_relaxed),
                                        record->frame_height.load(std::memory_order_relaxed));
      // Never waits for the phone: a replay on a phone whose input task is stuck must still see
      // the user's pause and stop, so a full or closed channel drops the event (and warns).
      client::offer_input(*record, model::KeyEvent::into_shared(std::move(event)));
    }
  }

  VLOG_DEBUG(kLogTarget, "动作播放退出啦");
  queue.clear();
  // Without an entry get_state gives nullopt, so no state of this replay outlives it.
  co_await store::action::remove(serial);
  app::resolve_null(call.reply);
}

asio::awaitable<void> on_action_act(shell::Invoke call) {
  auto args = args_or_reject<std::string, std::uint8_t>(call, "serial", "actType");
  if (!args) co_return;
  auto& [serial, act_type] = *args;
  VLOG_DEBUG(kLogTarget, "action_act serial:{}, act_type:{}", serial, act_type);
  // Stores the wish and answers at once, without waiting for the replay to notice. Values 2 to 255
  // all mean stop.
  std::uint8_t state = act_type == 0 ? store::action::kPlay
                       : act_type == 1 ? store::action::kPause
                                       : store::action::kStop;
  co_await store::action::set_state(serial, state);
  app::resolve_null(call.reply);
}

}  // namespace vantrel_iphone_lib::apple::command
