#pragma once
// Taking a phone out of the system. Every started phone has one offline watcher, which looks at
// the helper's list every watch period and takes the phone offline when it has gone from the
// list (two empty lists in a row also count), when its `closed` flag is set, or when its agent
// forward refuses connections although the helper lists it: a phone unplugged and plugged back
// between two looks is listed again, but its forwards ended with the unplug. Watchers that look
// at about the same time share one LIST exchange; none takes a list asked for before its own
// previous look.
//
//   runtime::spawn(ex, client::listener_offline_notify(record, frames), "offline watcher");
//   co_await client::offline_notify("start_iphone运行start错误: " + serial, record, frames);
//
// offline_notify runs at most once per record. It closes the record, stops the input task,
// deletes the phone's port forwards (and gives back their reserved ports) and announces the gone
// frame, and only then removes the
// store entry, and only while it still holds this record: a newer start of the same phone is
// never torn down by an older record's exit.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "apple/client_center/frame.hpp"
#include "apple/timing.hpp"

namespace vantrel_iphone_lib::store {
struct DeviceRecord;
}

namespace vantrel_iphone_lib::apple::client {

// Process-wide; tests shorten the periods.
struct OfflineSettings {
  std::chrono::milliseconds watch_period{5000};       // between two checks of a listed phone
  std::chrono::milliseconds empty_list_retry{20};     // after the first empty list
  // How long the look at a listed phone's agent forward may take; only a refused connection
  // counts as a dead forward, a slow one is left alone.
  std::chrono::milliseconds forward_probe_timeout{2000};
  Sleeper sleep = real_sleep;
};

OfflineSettings offline_settings();
void set_offline_settings(OfflineSettings settings);

// The watcher of one phone; ends once it has taken the phone offline.
boost::asio::awaitable<void> listener_offline_notify(std::shared_ptr<store::DeviceRecord> record,
                                                     client_center::FrameSender frame_sender);

// Takes the phone offline; `reason` goes into the log line. Harmless when run again.
boost::asio::awaitable<void> offline_notify(std::string reason, std::shared_ptr<store::DeviceRecord> record,
                                            client_center::FrameSender frame_sender);

}  // namespace vantrel_iphone_lib::apple::client

namespace vantrel_iphone_lib::apple::client_center {

// Sets the `closed` flag of the phone the device store holds under the serial (nothing for an
// unknown serial); its watcher then takes it offline within one watch period.
boost::asio::awaitable<void> mark_device_closed(std::string serial);

}  // namespace vantrel_iphone_lib::apple::client_center
