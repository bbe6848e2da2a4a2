#pragma once
// An Open API server of the test's own on a free port, with frame-level clients: scripts (no
// Origin) and the page (the page's origin, announced with "web_conn_request").

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "open_api/connection.hpp"
#include "support/async.hpp"
#include "support/raw_ws.hpp"
#include "utils/runtime.hpp"

namespace vantrel_test {

using namespace std::chrono_literals;

inline constexpr const char* kPageOrigin = "app://localhost";
inline constexpr const char* kAnnounce = R"({"action":"web_conn_request","devices":"all"})";
inline constexpr const char* kAnnounced = R"({"code":10000,"message":"通道已开启","data":null})";

// Pauses that last until the test lets them go, and what each was asked to last.
class GatedSleep {
 public:
  vantrel_iphone_lib::open_api::connection::Sleeper sleeper() {
    return [state = state_](std::chrono::milliseconds duration) { return pause(state, duration); };
  }
  // Lets every pause go, now and from now on.
  void open() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    for (auto& t : state_->waiting) boost::asio::post(t->get_executor(), [t] { t->cancel(); });
    state_->waiting.clear();
  }
  // Lets the pauses waiting now go; later ones wait again.
  void release() {
    std::lock_guard lock(state_->mutex);
    for (auto& t : state_->waiting) boost::asio::post(t->get_executor(), [t] { t->cancel(); });
    state_->waiting.clear();
  }
  std::vector<std::chrono::milliseconds> asked() const {
    std::lock_guard lock(state_->mutex);
    return state_->asked;
  }
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size();
  }

 private:
  struct State {
    std::mutex mutex;
    bool open = false;
    std::vector<std::chrono::milliseconds> asked;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> waiting;
  };
  static boost::asio::awaitable<void> pause(std::shared_ptr<State> state, std::chrono::milliseconds duration) {
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                             boost::asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(state->mutex);
      state->asked.push_back(duration);
      if (state->open) co_return;
      state->waiting.push_back(timer);
    }
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class OpenApiFixture : public ::testing::Test {
 protected:
  using OpenApi = vantrel_iphone_lib::open_api::connection::OpenApi;
  using Settings = vantrel_iphone_lib::open_api::connection::Settings;

  void SetUp() override { pool.start(4); }
  void TearDown() override {
    if (api) run_blocking(pool.executor(), api->stop_open_api_listener());
    pool.stop();
  }

  // Starts a server on a free port with `settings` (the page's origin added).
  void start(Settings settings = {}) {
    settings.port = 0;
    if (settings.page_origins.empty()) settings.page_origins = {kPageOrigin};
    api.emplace(OpenApi::create(pool.executor(), std::move(settings)));
    auto started = api->open_api_ws_connect();
    ASSERT_TRUE(started) << started.error().message;
    port = *api->port();
  }

  // A connection with a completed handshake, once the server has registered it (so that the
  // ids of the test's connections come in the order they were made).
  std::unique_ptr<RawWs> connect(std::optional<std::string> origin = std::nullopt) {
    auto before = api->connection_count();
    auto ws = RawWs::connect(port, std::move(origin));
    EXPECT_TRUE(eventually([&] { return api->connection_count() > before; }));
    return ws;
  }
  std::unique_ptr<RawWs> script() { return connect(); }
  // The page's connection, announced.
  std::unique_ptr<RawWs> page_connection() {
    auto ws = connect(kPageOrigin);
    ws->send_text(kAnnounce);
    EXPECT_EQ(ws->read_text(), kAnnounced);
    return ws;
  }

  // Sends `text` and answers the reply's text ("<nothing>" when none came).
  static std::string ask(RawWs& ws, std::string_view text) {
    ws.send_text(text);
    return ws.read_text().value_or("<nothing>");
  }
  static std::string fail(std::string_view message) {
    return R"({"code":10001,"message":")" + std::string(message) + R"(","data":null})";
  }

  vantrel_iphone_lib::runtime::ThreadPoolContext pool;
  std::optional<OpenApi> api;
  std::uint16_t port = 0;
};

}  // namespace vantrel_test
