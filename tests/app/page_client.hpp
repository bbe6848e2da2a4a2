#pragma once
// The page as the browser face serves it, for tests of the running program: the page's address
// that start-up logs, and calls and events over its WebSocket with the face's token.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/websocket.hpp"
#include "support/async.hpp"
#include "utils/runtime.hpp"

namespace vantrel_test {

// The page's address that start-up logged ("the page is at http://127.0.0.1:P/?token=T").
struct PageAddress {
  std::uint16_t port = 0;
  std::string token;
};
inline std::optional<PageAddress> logged_page(const std::string& log) {
  static const std::regex line(R"(the page is at http://127\.0\.0\.1:([0-9]+)/\?token=([0-9A-Za-z_-]+))");
  std::smatch m;
  if (!std::regex_search(log, m, line)) return std::nullopt;
  return PageAddress{static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
}

struct PageReply {
  bool ok = false;
  nlohmann::json value;
  std::string text() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

// One connection of the page. Calls wait for their reply; events that come meanwhile are kept
// for next_event.
class PageClient {
 public:
  PageClient(vantrel_iphone_lib::runtime::ThreadPoolContext& pool, const PageAddress& page) : pool_(pool) {
    using namespace std::chrono_literals;
    auto ws = run_blocking(pool.executor(),
                           vantrel_iphone_lib::net::ws_connect("ws://127.0.0.1:" + std::to_string(page.port) +
                                                              "/__vantrel/ws?token=" + page.token),
                           60s);
    if (ws) socket_ = *ws;
  }
  explicit operator bool() const { return socket_ != nullptr; }

  PageReply call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    using namespace std::chrono_literals;
    const auto id = ++next_id_;
    nlohmann::json message = {{"kind", "invoke"}, {"id", id}, {"cmd", command}, {"args", std::move(args)}};
    if (!run_blocking(pool_.executor(), socket_->write_text(message.dump()), 60s)) return {false, "write failed"};
    for (;;) {
      auto in = read(120s);
      if (!in) return {false, "connection ended"};
      if (in->value("kind", "") == "reply" && in->value("id", -1) == id) return {in->value("ok", false), (*in)["value"]};
      if (in->value("kind", "") == "event") events_.push_back(std::move(*in));
    }
  }

  // The payload of the next event named `name` (earlier ones of other names are dropped); none
  // when none comes within `limit` or the connection ends.
  std::optional<nlohmann::json> next_event(const std::string& name, std::chrono::milliseconds limit) {
    for (auto it = events_.begin(); it != events_.end(); ++it)
      if ((*it)["name"] == name) {
        auto payload = (*it)["payload"];
        events_.erase(events_.begin(), it + 1);
        return payload;
      }
    events_.clear();
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return std::nullopt;
      auto in = read(left);
      if (!in) return std::nullopt;
      if (in->value("kind", "") == "event" && (*in)["name"] == name) return (*in)["payload"];
    }
  }

 private:
  std::optional<nlohmann::json> read(std::chrono::milliseconds limit) {
    try {
      auto in = run_blocking(pool_.executor(), socket_->read(), limit);
      if (!in || !*in) return std::nullopt;
      return nlohmann::json::parse((*in)->data, nullptr, false);
    } catch (const std::runtime_error&) {
      return std::nullopt;  // nothing within the limit
    }
  }

  vantrel_iphone_lib::runtime::ThreadPoolContext& pool_;
  std::shared_ptr<vantrel_iphone_lib::net::WebSocket> socket_;
  std::int64_t next_id_ = 0;
  std::vector<nlohmann::json> events_;
};

}  // namespace vantrel_test
