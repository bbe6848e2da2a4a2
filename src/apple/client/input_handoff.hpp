#pragma once
// Handing an event to a phone's input task without ever waiting for it. The page's WebSocket
// reader serves every phone, and the action replay runs beside the page's input: a phone whose
// input task is slow, stuck or gone must not hold up the others. When the phone's input channel
// is full (500 events waiting) or closed, the event is dropped and a warning is logged, at most
// one per phone every few seconds, with the number of events dropped since the last one.
//
//   if (auto record = co_await store::client::query(event->serial))
//     client::offer_input(*record, event);

#include <chrono>
#include <memory>

#include "model/key_event.hpp"

namespace vantrel_iphone_lib::store {
struct DeviceRecord;
}

namespace vantrel_iphone_lib::apple::client {

// The least time between two drop warnings for one phone.
inline constexpr std::chrono::seconds kDropWarningInterval{5};

// True when the event is queued for the phone's input task; false when it was dropped.
bool offer_input(const store::DeviceRecord& record, model::SharedKeyEvent event);

}  // namespace vantrel_iphone_lib::apple::client
