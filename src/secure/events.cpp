#include "secure/events.hpp"

#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apple/tethra.hpp"
#include "apple/tethra_protocol.hpp"
#include "config/service.hpp"
#include "config/services.hpp"
#include "context/app_settings.hpp"
#include "net/form.hpp"
#include "net/https_client.hpp"
#include "secure/api.hpp"
#include "secure/service.hpp"
#include "store/channel.hpp"
#include "store/emits.hpp"
#include "utils/log.hpp"
#include "utils/secure_util.hpp"
#include "utils/str_util.hpp"

namespace vantrel_iphone_lib::secure::api {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTaskLog = "vantrel_iphone_lib";

std::mutex settings_mutex;
std::optional<ReceiverSettings> settings_override;

std::string remove_all(std::string text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

// How a sign-in or sign-out reaches the receiver between its own steps: it closes the stream being
// read (the pieces already received are still read, then the stream ends) and rings the doorbell
// that cuts a pause short. Shared with the wake-up registered in api.cpp, which may run on any
// thread.
struct Wake {
  std::mutex mutex;
  std::shared_ptr<net::HttpsStream> stream;  // the stream being read, if any
  std::shared_ptr<store::Channel<int>> doorbell;

  void ring() {
    std::shared_ptr<net::HttpsStream> current;
    {
      std::lock_guard lock(mutex);
      current = stream;
    }
    if (current) current->close();
    doorbell->try_send(1);
  }
  void reading(std::shared_ptr<net::HttpsStream> s) {
    std::lock_guard lock(mutex);
    stream = std::move(s);
  }
};

// Waits `how_long`, or less when a sign-in or sign-out wants a new stream.
asio::awaitable<void> pause_for(std::chrono::milliseconds how_long, Wake& wake) {
  if (events_reconnect().load()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || wake.doorbell->receive());
}

// Registers the receiver's wake-up for as long as the receiver runs.
class WakeRegistration {
 public:
  explicit WakeRegistration(std::shared_ptr<Wake> wake) {
    set_events_reconnect_wake([wake = std::move(wake)] { wake->ring(); });
  }
  ~WakeRegistration() { set_events_reconnect_wake({}); }
  WakeRegistration(const WakeRegistration&) = delete;
  WakeRegistration& operator=(const WakeRegistration&) = delete;
};

}  // namespace

ReceiverSettings default_receiver_settings() {
  ReceiverSettings s;
  s.brand_code = [] { return config::service::load_brand_code(); };
  s.computer_id = [] { return utils::secure_util::get_computer_id(); };
  s.token = [] { return secure::service::read_token_cache().value_or(std::string()); };
  s.send = [](std::string text) { return store::emits::send(std::move(text)); };
  return s;
}

ReceiverSettings receiver_settings() {
  std::lock_guard lock(settings_mutex);
  if (!settings_override) settings_override = default_receiver_settings();
  return *settings_override;
}

void use_receiver_settings(ReceiverSettings settings) {
  std::lock_guard lock(settings_mutex);
  settings_override = std::move(settings);
}

ChunkOutcome classify_chunk(std::string_view text) {
  const std::string whole(text);
  if (whole.contains("ticket_reply@")) {
    std::string payload(utils::str_util::trim_white_space(remove_all(whole, "data:ticket_reply@")));
    VLOG_DEBUG(kLogTarget, "ticket_reply, recv result(payload):{}", payload);
    return {"ticket_reply@@" + payload, false};
  }
  if (whole.contains("client_notice@")) {
    VLOG_DEBUG(kLogTarget, "收到客户端通知消息:{}", whole);
    std::string payload = remove_all(whole, "data:client_notice@");
    VLOG_DEBUG(kLogTarget, "client_notice, recv result(payload):{}", payload);
    return {"client_notice@@" + payload, false};
  }
  if (whole.contains("无效token")) return {"client_token@@invalid", false};
  if (whole.contains("data:heartbeat")) return {};
  if (remove_all(whole, "data:").contains("Bad Gateway")) return {"network_status@@disconnected", true};
  return {"network_status@@connected", false};
}

std::string event_params_json(std::string_view brand_code, std::string_view computer_id, std::string_view token) {
  nlohmann::ordered_json params;
  params["brand_code"] = brand_code;
  params["computer_id"] = computer_id;
  params["token"] = token;
  params["cur_version"] = context::kClientVersion;
  return params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<Result<void>> receive_event() {
  const auto settings = receiver_settings();
  // Without an account address or a brand code no attempt could ever succeed: end once, logged,
  // instead of failing every few seconds for the program's whole life.
  auto url = config::services::service_url(config::services::Service::account, "/events");
  if (!url) co_return std::unexpected(url.error());
  auto brand = settings.brand_code();
  if (!brand) co_return std::unexpected(brand.error());
  const std::string computer_id = settings.computer_id ? settings.computer_id() : std::string();
  auto options = config::services::current().https_options();
  options.connect_timeout = settings.connect_timeout;

  auto wake = std::make_shared<Wake>();
  wake->doorbell = std::make_shared<store::Channel<int>>(co_await asio::this_coro::executor, 1);
  WakeRegistration registration(wake);

  while (true) {
    // Cleared before the token is read: a sign-in after this point leaves the flag set and rings
    // the doorbell, so this attempt is dropped and another made with the new token.
    events_reconnect().store(false);
    wake->doorbell->try_receive();
    const std::string token = settings.token ? settings.token() : std::string();
    co_await settings.send("log@@receive_event param:" + event_params_json(*brand, computer_id, ""));
    auto hex = encrypt_record(event_params_json(*brand, computer_id, token));
    if (!hex) co_return std::unexpected(hex.error());

    net::HttpsRequest request;
    request.method = "POST";
    request.url = *url;
    request.headers.emplace_back("Accept", "text/event-stream");
    request.headers.emplace_back("X-Request-ID", apple::tethra::uuid_to_string(apple::tethra::random_uuid()));
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = net::serialize_data_field(*hex);
    auto opened = co_await net::HttpsStream::open(std::move(request), options, settings.read_limit);
    if (!opened) {
      co_await settings.send("network_status@@disconnected");
      VLOG_ERROR(kLogTarget, "event connection error: {}", opened.error());
      co_await pause_for(settings.pause, *wake);
      continue;
    }
    auto stream = std::make_shared<net::HttpsStream>(std::move(*opened));
    wake->reading(stream);
    // A sign-in while the request was under way found no stream to close.
    if (events_reconnect().load()) stream->close();
    // Any reply is read as the stream, an error page included: its text is tested like the rest.
    // A sign-in or sign-out closes it: what had arrived by then is still read and tested (it was
    // pushed to the session of its time), then the end comes and the new stream opens at once.
    while (true) {
      auto piece = co_await stream->read(settings.read_limit);
      if (!piece) {
        co_await settings.send("network_status@@disconnected");
        if (events_reconnect().load()) break;
        VLOG_INFO(kLogTarget, "event error: {}", piece.error());
        co_await pause_for(settings.pause, *wake);
        co_await pause_for(settings.pause, *wake);
        break;
      }
      if (piece->kind != net::HttpsStream::Piece::Kind::data) {
        // The end of the body or a silent stream: reconnect after the pause, no event.
        co_await pause_for(settings.pause, *wake);
        break;
      }
      auto outcome = classify_chunk(utils::str_util::to_utf8_lossy(piece->bytes));
      if (outcome.event) co_await settings.send(std::move(*outcome.event));
      if (events_reconnect().load()) {
        stream->close();  // the rest of what arrived is read on, then the end
        continue;
      }
      if (outcome.pause) co_await pause_for(settings.pause, *wake);
    }
    wake->reading(nullptr);
  }
}

asio::awaitable<void> run_receive_event() {
  auto ended = co_await receive_event();
  if (!ended) VLOG_ERROR(kTaskLog, "接收推送消息错误: {}", ended.error());
}

}  // namespace vantrel_iphone_lib::secure::api
