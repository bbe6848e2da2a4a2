#pragma once
// The device reconciliation: every period it asks the helper for its list, tells the page which
// phones have left since the last pass and how many there are, and starts every listed phone.
// A start runs on its own: the pass never waits for it, and a phone whose start is still under
// way (an agent that boots slowly, a helper line that hangs) is not started a second time.
// Taking a phone out of the system is its own watcher's work.
//
//   runtime::spawn(ex, client_center::reconcile_devices(center), "reconciliation");
//   auto pass = co_await client_center::reconcile_pass(*center);   // one pass, for tests

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::apple::client_center {

class ClientCenter;

// Never ends on its own (cancel its task to stop it).
boost::asio::awaitable<void> reconcile_devices(std::shared_ptr<ClientCenter> center);

// One pass; fails when the helper cannot be asked or the list cannot be remembered.
boost::asio::awaitable<Result<void>> reconcile_pass(ClientCenter& center);

}  // namespace vantrel_iphone_lib::apple::client_center
