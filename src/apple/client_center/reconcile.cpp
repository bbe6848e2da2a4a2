/*
 * Each pass compares the helper's new list with the list kept from the pass before, reports the
 * phones that dropped out, stores the new list and only then starts phones. The loop runs passes
 * one after another with a pause between them, and a failed pass costs just that round.
 */
#include "apple/client_center/reconcile.hpp"

#include <algorithm>
#include <unordered_set>

#include "apple/client_center/client_center.hpp"
#include "apple/client_center/watchdog.hpp"
#include "apple/tethra.hpp"
#include "model/client_message.hpp"
#include "store/client.hpp"
#include "store/emits.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::apple::client_center {

namespace asio = boost::asio;

asio::awaitable<Result<void>> reconcile_pass(ClientCenter& center) {
  auto listed = co_await tethra::list_udids(tethra::local_client());
  if (!listed) {
    VLOG_ERROR(kLogTarget, "{} start_iphone tethra 报错:", listed.error());
    co_return std::unexpected(listed.error());
  }
  // An unreadable remembered list counts as empty, so no phone is reported gone in that pass.
  auto remembered = (co_await store::client::get_helper_list()).value_or(std::vector<std::string>{});
  for (const auto& serial : remembered) {
    if (std::find(listed->begin(), listed->end(), serial) == listed->end())
      co_await store::emits::send(store::emits::remove_device_serial_text(serial));
  }
  // Replaced only after the comparison above, which needs the old list. A failure ends the pass
  // before the count goes out or a phone is started.
  if (!co_await store::client::set_helper_list(*listed)) co_return fail("写入devices错误");
  model::ClientMessage count;
  count.num_content = static_cast<std::uint32_t>(listed->size());
  co_await store::emits::send(store::emits::client_message_text(count));

  // One start per phone, however often the helper names it.
  std::unordered_set<std::string> seen;
  for (const auto& serial : *listed)
    if (seen.insert(serial).second) center.start_phone(serial);
  co_return Result<void>{};
}

asio::awaitable<void> reconcile_devices(std::shared_ptr<ClientCenter> center) {
  for (;;) {
    auto pass = co_await reconcile_pass(*center);
    if (!pass) VLOG_ERROR("vantrel_iphone_lib", "start_iphone异常:{}", pass.error());
    auto s = center_settings();
    co_await real_sleep(s.reconcile_period);
  }
}

}  // namespace vantrel_iphone_lib::apple::client_center
