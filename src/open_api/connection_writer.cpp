// The writer of one connection, the only task that writes to its socket. A record for the page's
// connection that carries a request for the page is written whole (page form), after a frame
// that selects its devices and before the follow-ups that finish a key press, a scroll or a
// click; every other record is written as its reply alone (client form).
#include <array>

#include "model/json_record.hpp"
#include "open_api/actions.hpp"
#include "open_api/detail/connection_state.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::open_api::connection {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kServiceLog = "vantrel_iphone_lib::open_api::service";

// The key-down reports a relayed "pushevent" carries, and their key-up twins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kKeyUp = {{
    {"[0, 0, 0, 0, 0, 187, 0, 0, 0, 0, 0, 0, 0, 0]", "[0, 1, 0, 0, 0, 187, 0, 0, 0, 0, 0, 0, 0, 0]"},
    {"[0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0]", "[0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0]"},
    {"[4, 0]", "[4, 1]"},
}};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Length of the Unicode white space character that `text` starts with; 0 when it starts with none.
std::size_t white_space_at_start(std::string_view text) {
  if (text.empty()) return 0;
  auto c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  constexpr std::array<std::string_view, 19> kWide = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
      "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
      "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
      "\xe3\x80\x80"};
  for (auto w : kWide)
    if (text.starts_with(w)) return w.size();
  return 0;
}

std::size_t white_space_at_end(std::string_view text) {
  for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    auto tail = text.substr(text.size() - n);
    if (white_space_at_start(tail) == n) return n;
  }
  return 0;
}

// The action as the follow-ups recognise it: lower-cased and without white space around it.
std::string follow_up_action(std::string_view action) {
  while (auto n = white_space_at_start(action)) action.remove_prefix(n);
  while (auto n = white_space_at_end(action)) action.remove_suffix(n);
  return lower_case_action(action);
}

// The member "action_type" of the request's data when it is a text; empty otherwise.
std::string action_type(const WsRequest& request) {
  if (!request.data || !request.data->is_object()) return {};
  auto it = request.data->find("action_type");
  return it != request.data->end() && it->is_string() ? it->get<std::string>() : std::string();
}

class Writer {
 public:
  Writer(OpenApi api, std::string id, std::shared_ptr<net::WebSocket> ws)
      : api_(std::move(api)), id_(std::move(id)), ws_(std::move(ws)), settings_(api_.settings()) {}

  asio::awaitable<void> write(const ToResult& r) {
    if (r.is_recv && api_.web_connection_id_text() == id_)
      co_await page_form(r);
    else
      co_await client_form(r);
  }

 private:
  asio::awaitable<Result<void>> send(std::string_view text) { co_return co_await ws_->write_text(text); }

  asio::awaitable<void> page_form(const ToResult& r) {
    VLOG_DEBUG(kLogTarget, "message.is_recv is_web txt: WsRequest {}", r.debug());
    if (r.select_devices) {
      std::string frame = "{\"key\":\"storage.deviceStore.setSelectDevice\",\"params\":";
      model::json_record::write_text(frame, "[" + *r.select_devices + ", true]");
      frame += '}';
      auto sent = co_await send(frame);
      if (sent)
        VLOG_INFO(kLogTarget, "web select device message send success {}", frame);
      else
        VLOG_ERROR(kLogTarget, "web select device message send failed, err:{}", sent.error());
    }
    if (auto sent = co_await send(to_json_text(r)); !sent) {
      VLOG_ERROR(kLogTarget, "web message send failed, err:{}", sent.error());
      co_return;
    }
    const auto action = follow_up_action(r.request.action);
    if (action == "pushevent") co_await key_up(r);
    if (action == "pointerevent") co_await pointer_follow_up(r);
  }

  // 50 ms after a key-down report, the same record with the key-up report.
  asio::awaitable<void> key_up(const ToResult& r) {
    co_await pause(settings_, settings_.follow_up_delay);
    ToResult twin = r;
    if (r.request.data) {
      auto param = read_web_param(*r.request.data);
      if (param) {
        for (const auto& [down, up] : kKeyUp) replace_all(param->params, down, up);
        twin.request.data = to_value(*param);
      } else {
        VLOG_ERROR(kServiceLog, "快捷操作抬起操作失败");
      }
    }
    auto sent = co_await send(to_json_text(twin));
    if (sent)
      VLOG_INFO(kLogTarget, "pushevent return message send success {}", r.debug());
    else
      VLOG_ERROR(kLogTarget, "pushevent return message send failed, err:{}", sent.error());
  }

  // A scroll is sent four times in all; a click's release follows 50 ms after its press.
  asio::awaitable<void> pointer_follow_up(const ToResult& r) {
    VLOG_DEBUG(kServiceLog, "pointer_event_parse request:{}", r.request.debug());
    const auto kind = action_type(r.request);
    if (kind == "4" || kind == "5") {
      const auto text = to_json_text(r);
      for (int count = 0; count < 3; ++count) {
        auto sent = co_await send(text);
        if (sent)
          VLOG_DEBUG(kLogTarget, "pointerEvent 4|5 return message send success {}", r.debug());
        else
          VLOG_ERROR(kLogTarget, "pointerEvent 4|5 return message send failed count:{}, err:{}", count, sent.error());
      }
    } else if (kind == "10") {
      co_await pause(settings_, settings_.follow_up_delay);
      if (!r.reissue) co_return;
      ToResult release = r;
      release.request.data = r.reissue->data;
      auto sent = co_await send(to_json_text(release));
      if (sent)
        VLOG_DEBUG(kLogTarget, "pointerEvent return onclick message send success {}", r.debug());
      else
        VLOG_ERROR(kLogTarget, "pointerEvent return onclick message send failed , err:{}", sent.error());
    }
  }

  // The reply alone; the page's device list for "list" in the form clients get it.
  asio::awaitable<void> client_form(const ToResult& r) {
    WsResponse reply = r.response;
    if (r.request.action == "list" && reply.data) {
      auto devices = read_device_list(*reply.data);
      if (devices) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& device : *devices) list.push_back(to_value(device));
        reply.data = std::move(list);
      } else {
        VLOG_ERROR(kServiceLog, "转换设备列表失败：{}", devices.error());
      }
    }
    auto sent = co_await send(reply.to_json_text());
    if (sent)
      VLOG_DEBUG(kLogTarget, "open api message reply success {}", r.debug());
    else
      VLOG_ERROR(kLogTarget, "open api message reply failed, err:{}", sent.error());
  }

  OpenApi api_;
  std::string id_;
  std::shared_ptr<net::WebSocket> ws_;
  Settings settings_;
};

}  // namespace

asio::awaitable<void> open_api_connection_writer(OpenApi api, std::string id, std::shared_ptr<net::WebSocket> ws,
                                                 std::shared_ptr<MessageChannel> channel) {
  Writer writer(std::move(api), std::move(id), std::move(ws));
  for (;;) {
    auto message = co_await channel->receive();
    if (!message) break;
    co_await writer.write(**message);
  }
  // Whatever is sent from here on is dropped at once instead of waiting for room.
  channel->close();
}

}  // namespace vantrel_iphone_lib::open_api::connection
