/*
 * Holds the state behind the simulated services and the handlers that answer for them.
 * Scenario::make_default fills accounts, tickets, notices and ready-made reply texts;
 * install_default_routes registers handlers that read and change that same state on each request.
 * Signing in stores a token that maps to a user name, and the ticket paths look the account up
 * through it, so a client has to log in before using them. Replies written by staff enter through
 * Scenario::staff_reply and are seen by the client's next ticket request.
 */
#include "service_sim/scenario.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "service_sim/simulator.hpp"
#include "utils/crypto.hpp"

namespace service_sim {

namespace crypto = vantrel_iphone_lib::utils::crypto;
using json = nlohmann::ordered_json;

namespace {

// Result codes inside the reply body. kBadToken is kept for a token that leads to no account, so a
// client can tell it from the other refusals, which use kRefused.
constexpr std::uint32_t kOk = 100000;
constexpr std::uint32_t kRefused = 100001;
constexpr std::uint32_t kBadToken = 100401;

// Gives two characters for each random byte, so random_hex(4) is 8 characters long.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  return crypto::hex_encode(raw);
}

std::string random_digits(std::size_t count) {
  std::string raw(count, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(count));
  std::string out;
  // Each byte gives one digit, so byte 137 becomes "7". The result stays a text because a code may
  // begin with 0, which a number would lose.
  for (unsigned char c : raw) out.push_back(static_cast<char>('0' + c % 10));
  return out;
}

// Local time in the same layout as the fixed times in make_default, for example "2026-12-08
// 09:00:00".
std::string now_text() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

std::string text_of(const Request& r, std::string_view name) { return r.record_text(name).value_or(""); }

json login_data(const Account& a, const std::string& token) {
  json d;
  d["token"] = token;
  d["user_name"] = a.user_name;
  // An empty phone number or invitation goes out as JSON null rather than as an empty text; the
  // other members are sent as they are stored.
  d["phone_number"] = a.phone_number.empty() ? json(nullptr) : json(a.phone_number);
  d["invitation"] = a.invitation.empty() ? json(nullptr) : json(a.invitation);
  d["real_name"] = a.real_name;
  d["identify_num"] = a.identify_num;
  d["create_time"] = a.create_time;
  return d;
}

// Looks up the token's user name, then that user's account. Null means an unknown token or an
// account that is gone. The pointer leads to the stored account, so a change made through it
// lasts, as /verificationSmsCode needs for the phone number.
Account* account_of_token(Scenario& s, const std::string& token) {
  auto t = s.tokens.find(token);
  if (t == s.tokens.end()) return nullptr;
  auto a = s.accounts.find(t->second);
  return a == s.accounts.end() ? nullptr : &a->second;
}

// Answers a request that has no usable record. When decryption failed, the reason is added to the
// message; otherwise the message says that the data is missing.
Reply unreadable(const Request& r) {
  return Reply::data(kRefused, r.record_error ? "请求数据无法解密: " + *r.record_error : "缺少请求数据");
}

// A plain DataResult, as the ticket-image paths answer.
Reply plain_data(std::uint32_t code, std::string msg, json data = nullptr) {
  json body;
  body["code"] = code;
  body["msg"] = std::move(msg);
  body["data"] = std::move(data);
  return Reply::text(200, body.dump());
}

// The extension with its dot, taken from the last part of a name with either kind of slash:
// "a.b/photo.tar.gz" gives ".gz". A name without a dot, or with its only dot in front such as
// ".png", gives an empty text.
std::string extension_of(const std::string& name) {
  auto slash = name.find_last_of("/\\");
  auto base = slash == std::string::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot);
}

// Reads a member sent either as an integer or as a text of digits. std::stoll stops at the first
// character that does not fit, so "12x" gives 12. A text without a leading number, a number out of
// range, another type or a missing member gives `fallback`.
std::int64_t number_of(const Request& r, std::string_view name, std::int64_t fallback = 0) {
  if (!r.record || !r.record->contains(name)) return fallback;
  const auto& v = r.record->at(std::string(name));
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

// The images member as the desk keeps it: a JSON text of a list of texts ("[]" for anything else).
std::string images_of(const Request& r) {
  if (!r.record || !r.record->contains("images")) return "[]";
  const auto& v = r.record->at("images");
  // The list may come as a JSON text or as an array. Parsing with exceptions off turns a broken
  // text into a discarded value, which is not an array and so ends as "[]" below.
  auto list = v.is_string() ? nlohmann::json::parse(v.get<std::string>(), nullptr, false) : v;
  if (!list.is_array()) return "[]";
  for (const auto& item : list)
    if (!item.is_string()) return "[]";
  return list.dump();
}

// The ticket of the request's `ticket_id` when it belongs to the request's signed-in user.
Ticket* own_ticket(const Request& r, Scenario& s, const Account& a) {
  // A missing or unreadable id becomes -1, which matches neither default ticket. A ticket of
  // another user gives null just like an unknown one, so callers answer both alike.
  auto* t = s.ticket(number_of(r, "ticket_id", -1));
  return t && t->owner == a.user_name ? t : nullptr;
}

}  // namespace

// The json type here is ordered_json, so members are sent in the order they are assigned.
json TicketReply::to_json() const {
  json j;
  j["id"] = id;
  j["parent_id"] = parent_id;
  j["reply_to_id"] = reply_to_id;
  j["sender_type"] = sender_type;
  j["sender_name"] = sender_name;
  j["content"] = content;
  j["images"] = images;
  j["create_time"] = create_time;
  j["reply_prefix"] = reply_prefix;
  return j;
}

json Ticket::to_json() const {
  json j;
  j["ticket_id"] = ticket_id;
  j["ticket_type"] = ticket_type;
  j["category"] = category;
  j["status"] = status;
  j["content"] = content;
  j["images"] = images;
  j["create_time"] = create_time;
  j["update_time"] = update_time;
  j["unread_reply_count"] = unread_reply_count;
  return j;
}

// Finds a ticket by id whoever owns it, or gives null. Handlers that act for a signed-in user go
// through own_ticket, which adds the owner check. The pointer leads into `tickets`, so use it
// before that list changes.
Ticket* Scenario::ticket(std::int64_t id) {
  for (auto& t : tickets)
    if (t.ticket_id == id) return &t;
  return nullptr;
}

// Adds a reply from staff to a ticket and returns a copy of it. An unknown ticket gives nullopt
// and uses up no reply id.
std::optional<TicketReply> Scenario::staff_reply(std::int64_t ticket_id, std::string content, std::int64_t reply_to) {
  auto* t = ticket(ticket_id);
  if (!t) return std::nullopt;
  TicketReply r;
  r.id = next_reply_id++;
  r.sender_type = 2;
  r.sender_name = "客服小澜";
  r.content = std::move(content);
  r.create_time = now_text();
  for (const auto& earlier : t->replies)
    if (earlier.id == reply_to) {
      r.reply_to_id = reply_to;
      // Threads are one level deep: an answer to a nested reply goes under that reply's parent.
      // Answering 902, whose parent is 901, gives reply_to_id 902 and parent_id 901; answering 901
      // itself gives 901 for both. An id not found in this ticket leaves both members at their
      // defaults.
      r.parent_id = earlier.parent_id != 0 ? earlier.parent_id : earlier.id;
    }
  t->replies.push_back(r);
  // A closed ticket (2) stays closed; from any other status an answer by staff moves it to 1.
  t->status = t->status == 2 ? 2 : 1;
  t->update_time = r.create_time;
  // The count grows until the user opens the replies through /ticketReplyList, which sets it to 0.
  ++t->unread_reply_count;
  return r;
}

json UpdateAnswer::to_json() const {
  json j;
  j["down_load_url"] = down_load_url;
  j["update_app"] = update_app;
  j["rascal_update"] = rascal_update;
  j["forced_update"] = forced_update;
  j["version"] = version;
  return j;
}

// Builds the starting state. The demo password (8 hex characters), the verification code (4
// digits) and the chat token are random, so a caller has to read them from the scenario; the rest
// is fixed, so tests can compare against it.
Scenario Scenario::make_default() {
  Scenario s;
  s.demo_user = "demo@vantrel.test";
  s.demo_password = random_hex(4);
  s.verification_code = random_digits(4);
  Account demo;
  demo.user_name = s.demo_user;
  demo.password = s.demo_password;
  demo.phone_number = "13800138000";
  demo.create_time = "2026-01-05 10:20:30";
  s.accounts[demo.user_name] = demo;
  s.system_config = {{"customer_service_url", "https://support.vantrel.test"}, {"max_devices", "200"}};
  // This text and the three after it are complete reply bodies that the routes send as they stand.
  // Nothing parses them here, so a slip in the JSON would show up only at the client.
  s.advertising =
      R"({"code":200,"msg":"success","data":[{"id":1,"title":"多机投屏","imgUrl":"","link":"https://www.vantrel.test"}]})";
  s.cloud_service = R"({"code":200,"msg":"success","data":{"isOpenCloudServer":false,"cloudInfo":null}})";
  // The content mixes ordinary markup with script that sets window.__hostile. If a page runs it,
  // the value 'version' tells which text it came from.
  s.version_notice =
      R"({"code":200,"msg":"success","data":{"Version":"3.5.60","Content":"<h3>3.5.60</h3><p>修复了已知问题</p><img src=\"x\" onerror=\"window.__hostile='version'\"><script>window.__hostile='version'</script>","CreateTime":"2026-12-01 10:00:00"}})";
  // Groups by ID, each Content a JSON text of contact entries; group 4 has none.
  s.support_contacts =
      R"({"code":200,"msg":"success","data":[{"ID":1,"Content":"[{\"url\":\"https://www.vantrel.test/qr/skill-1.png\",\"name\":\"技术支持 小澜\"},{\"url\":\"https://www.vantrel.test/qr/skill-2.png\",\"name\":\"技术支持 小万\"}]"},{"ID":2,"Content":"[{\"url\":\"https://www.vantrel.test/qr/cloud.png\",\"name\":\"云机售后\"}]"},{"ID":3,"Content":"[{\"url\":\"https://www.vantrel.test/qr/sell.png\",\"name\":\"商务 阿澜\"}]"},{"ID":4,"Content":""}]})";

  // The notices are parsed at once, so a mistake in this literal throws when the scenario is made.
  // The script, handlers and link in the first two set window.__hostile to different words, which
  // tell a test which one ran. The third pairs an image data address with one of type text/html.
  s.notices = json::parse(R"([
    {"SourceId":301,"SourceType":1,"NoticeTime":"2026-12-15 09:30:00","Title":"系统维护通知","IsForce":1,
     "Content":"<p>今晚 <b>23:00</b> 至 <i>23:30</i> 维护。</p><script>window.__hostile='script'</script><img src=\"x\" onerror=\"window.__hostile='onerror'\"><a href=\"javascript:window.__hostile='link'\">立即查看</a><a href=\"https://www.vantrel.test/notice/301\">公告全文</a>"},
    {"SourceId":302,"SourceType":2,"NoticeTime":"2026-12-10 14:00:00","Title":"套餐即将到期","IsForce":0,
     "Content":"<div style=\"color:#c00\" data-track=\"1\" onclick=\"window.__hostile='click'\">您的套餐将在 7 天后到期。</div><iframe src=\"https://evil.example/\"></iframe><svg onload=\"window.__hostile='svg'\"></svg>"},
    {"SourceId":303,"SourceType":1,"NoticeTime":"2026-11-28 08:00:00","Title":"新功能上线","IsForce":0,
     "Content":"<ul><li>批量输入</li><li>组合键</li></ul><img src=\"data:image/png;base64,iVBORw0KGgo=\" alt=\"图\"><img src=\"data:text/html;base64,PHNjcmlwdD4=\">"}
  ])");

  // Takes the ids in the order own id, parent, answered reply. The images member keeps its
  // default, and the prefix is empty unless given.
  auto reply = [](std::int64_t id, std::int64_t parent, std::int64_t to, int sender, std::string name,
                  std::string content, std::string time, std::string prefix = "") {
    TicketReply r;
    r.id = id;
    r.parent_id = parent;
    r.reply_to_id = to;
    r.sender_type = sender;
    r.sender_name = std::move(name);
    r.content = std::move(content);
    r.create_time = std::move(time);
    r.reply_prefix = std::move(prefix);
    return r;
  };
  Ticket complaint;
  complaint.ticket_id = 11;
  complaint.owner = s.demo_user;
  complaint.ticket_type = 1;
  complaint.category = 2;
  complaint.status = 1;
  complaint.content = "二十台手机同时投屏时画面卡顿。\n<b>不是标签</b>";
  complaint.create_time = "2026-12-08 09:00:00";
  complaint.update_time = "2026-12-09 10:00:00";
  // One unread reply fits the thread below: 903 is from staff (sender type 2) and comes after the
  // user's own 902.
  complaint.unread_reply_count = 1;
  // A reply to a nested reply: 903 answers 902, which answers 901; both nest under 901.
  complaint.replies = {
      reply(901, 0, 0, 2, "客服小澜", "请提供一下电脑配置。", "2026-12-08 11:00:00"),
      reply(902, 901, 901, 1, "", "i7 / 32 GB，<img src=x onerror=\"window.__hostile='reply'\">", "2026-12-08 12:00:00"),
      reply(903, 901, 902, 2, "", "收到，已转给开发。", "2026-12-09 10:00:00", "回复 @您："),
  };
  Ticket suggestion;
  suggestion.ticket_id = 12;
  suggestion.owner = s.demo_user;
  suggestion.ticket_type = 2;
  suggestion.category = 1;
  // Status 2 is closed, so /clientReply refuses this ticket until /reopenTicket sets it back to 0.
  // That gives tests one ticket that takes replies and one that does not.
  suggestion.status = 2;
  suggestion.content = "功能名称：分组\n\n建议内容：按颜色分组\n\n使用场景：多人共用\n";
  suggestion.create_time = "2026-11-01 09:00:00";
  suggestion.update_time = "2026-11-02 09:00:00";
  s.tickets = {complaint, suggestion};
  // The raw string needs the delimiter html because the text contains a closing parenthesis
  // followed by a quote, in void(0)", which would end a plain raw string early.
  s.ticket_promise =
      R"html(<p>我们会在 <strong>24 小时</strong>内回复。</p><img src="x" onerror="window.__hostile='promise'"><script>window.__hostile='promise'</script><a href="javascript:void(0)">x</a>)html";
  s.chat_bot = json{{"Token", "chat-" + random_hex(8)}, {"ID", 4242}};
  return s;
}

// Registers a handler for each service path. A handler gets the request and the scenario, and the
// state lives in the scenario rather than in the handlers. Handlers that read encrypted data test
// r.record first and answer through unreadable when it is absent, since the lines after that use
// the record.
void install_default_routes(Simulator& sim) {
  using S = Service;

  // ---- account service (encrypted)
  sim.set_route(S::account, "/clientLogin", [](const Request& r, Scenario& s) {
    if (!r.record) return unreadable(r);
    auto it = s.accounts.find(text_of(r, "user_name"));
    // An unknown user and a wrong password get the same answer.
    if (it == s.accounts.end() || it->second.password != text_of(r, "password"))
      return Reply::data(kRefused, "账号或密码错误");
    auto token = random_hex(16);
    // Each login adds a token and leaves earlier ones in place, so one user can be signed in
    // several times at once.
    s.tokens[token] = it->first;
    return Reply::data(kOk, "登录成功", login_data(it->second, token));
  });
  sim.set_route(S::account, "/checkClientToken", [](const Request& r, Scenario& s) {
    if (!r.record) return unreadable(r);
    // An unknown token is not an error on this path: the code is still kOk and the data is false.
    return Reply::data(kOk, "success", s.tokens.count(text_of(r, "token")) > 0);
  });
  // Makes the handler for both registering and resetting a password. The code is checked first in
  // both cases; after that a reset needs an existing account, while registering needs a free name.
  // The flag is captured by value because the handler is used long after this call has returned.
  auto act = [](bool reset) {
    return [reset](const Request& r, Scenario& s) {
      if (!r.record) return unreadable(r);
      if (text_of(r, "verify_code") != s.verification_code) return Reply::data(kRefused, "验证码错误");
      auto user = text_of(r, "user_name");
      auto it = s.accounts.find(user);
      if (reset) {
        if (it == s.accounts.end()) return Reply::data(kRefused, "账号不存在");
        it->second.password = text_of(r, "password");
        return Reply::data(kOk, "重置密码成功", true);
      }
      if (it != s.accounts.end()) return Reply::data(kRefused, "账号已存在");
      Account a;
      a.user_name = user;
      a.password = text_of(r, "password");
      a.invitation = text_of(r, "invitation");
      a.create_time = now_text();
      s.accounts[user] = a;
      return Reply::data(kOk, "注册成功", true);
    };
  };
  sim.set_route(S::account, "/clientRegister", act(false));
  sim.set_route(S::account, "/clientPwdReset", act(true));
  sim.set_route(S::account, "/sendSmsCode", [](const Request& r, Scenario& s) {
    if (!r.record) return unreadable(r);
    auto type = r.record->value("send_type", 0u);
    // Types from 3 upwards need the token of a signed-in user; lower ones, and a request without
    // the member, do not. No code is made here: the one accepted later is the scenario's
    // verification_code.
    if (type >= 3 && !account_of_token(s, text_of(r, "token"))) return Reply::data(kBadToken, "无效token");
    return Reply::data(kOk, "发送成功", true);
  });
  sim.set_route(S::account, "/verificationSmsCode", [](const Request& r, Scenario& s) {
    if (!r.record) return unreadable(r);
    if (text_of(r, "code") != s.verification_code) return Reply::data(kRefused, "验证码错误");
    // The number is stored only when the token leads to an account. Without one, a right code is
    // still answered as verified and nothing is changed.
    if (auto* a = account_of_token(s, text_of(r, "token"))) a->phone_number = text_of(r, "phone_number");
    return Reply::data(kOk, "验证成功", true);
  });
  sim.set_route(S::account, "/sendVerifyCode", [](const Request& r, Scenario&) {
    if (!r.record) return unreadable(r);
    return Reply::data(kOk, "发送成功", true);
  });
  // Ticket images come as plain forms and are answered in plain JSON.
  sim.set_route(S::account, "/uploadTicketImage", [](const Request& r, Scenario& s) {
    // The first part named "file" settles the answer, and parts with other names are passed over.
    for (const auto& part : r.parts) {
      if (part.name != "file") continue;
      if (part.body.empty()) return plain_data(kRefused, "文件不能为空");
      // The random part keeps two uploads of the same file apart. photo.png gets an address made
      // of image_base, 16 hex characters and ".png", and that full address is the key for deleting
      // it.
      auto address = s.image_base + random_hex(8) + extension_of(part.filename.value_or(""));
      s.ticket_images[address] =
          TicketImage{part.filename.value_or(""), part.content_type.value_or("application/octet-stream"), part.body};
      return plain_data(kOk, "上传成功", address);
    }
    return plain_data(kRefused, "缺少文件");
  });
  sim.set_route(S::account, "/deleteTicketImage", [](const Request& r, Scenario& s) {
    auto url = r.field("url").value_or("");
    if (s.ticket_images.erase(url) == 0) return plain_data(kRefused, "图片不存在");
    return plain_data(kOk, "删除成功");
  });
  sim.set_route(S::account, "/ticket-images/*", [](const Request& r, Scenario& s) {
    // The images are stored under full addresses while the request carries just a path, so the
    // list is searched for an address that ends with that path.
    for (const auto& [address, image] : s.ticket_images)
      if (address.ends_with(r.path)) return Reply::text(200, image.bytes, image.content_type);
    return Reply::text(404, "no such image", "text/plain");
  });

  // ---- screens around the phones, reached through the page-chosen request (encrypted)
  sim.set_route(S::account, "/queryClientNotice", [](const Request& r, Scenario& s) {
    if (!r.record) return unreadable(r);
    return Reply::data(kOk, "success", s.notices);
  });
  sim.set_route(S::account, "/getChatBotClientInfo", [](const Request& r, Scenario& s) {
    if (!r.record) return unreadable(r);
    return Reply::data(kOk, "success", s.chat_bot);
  });
  // Every desk path serves the signed-in user's own tickets only.
  auto desk = [](auto body) {
    return [body](const Request& r, Scenario& s) -> Reply {
      if (!r.record) return unreadable(r);
      auto* a = account_of_token(s, text_of(r, "token"));
      if (!a) return Reply::data(kBadToken, "无效token");
      return body(r, s, *a);
    };
  };
  sim.set_route(S::account, "/createTicket", desk([](const Request& r, Scenario& s, const Account& a) {
    auto type = number_of(r, "ticket_type");
    auto content = text_of(r, "content");
    // The checks come before next_ticket_id is advanced, so a refused request leaves no gap in the
    // ids. Content made only of blanks, tabs and line breaks counts as empty.
    if (type != 1 && type != 2) return Reply::data(kRefused, "工单类型错误");
    if (content.find_first_not_of(" \t\r\n") == std::string::npos) return Reply::data(kRefused, "内容不能为空");
    Ticket t;
    t.ticket_id = s.next_ticket_id++;
    t.owner = a.user_name;
    t.ticket_type = static_cast<int>(type);
    t.category = static_cast<int>(number_of(r, "category"));
    t.content = content;
    t.images = images_of(r);
    t.create_time = t.update_time = now_text();
    // New tickets go to the front, so /myTicketList shows the latest one first without sorting.
    s.tickets.insert(s.tickets.begin(), t);
    return Reply::data(kOk, "提交成功", json{{"ticket_id", t.ticket_id}, {"promise_content", s.ticket_promise}});
  }));
  sim.set_route(S::account, "/myTicketList", desk([](const Request& r, Scenario& s, const Account& a) {
    auto page = std::max<std::int64_t>(1, number_of(r, "page_num", 1));
    auto size = std::max<std::int64_t>(1, number_of(r, "page_size", 20));
    json list = json::array();
    std::int64_t total = 0;
    for (const auto& t : s.tickets) {
      if (t.owner != a.user_name) continue;
      // `total` doubles as the index among the user's own tickets. Page 2 with size 20 takes
      // indexes 20 to 39. Counting goes on past the page, so the reply gives the full number; a
      // page beyond the end gives an empty list. Page numbers and sizes below 1 were raised to 1
      // above.
      if (total >= (page - 1) * size && total < page * size) list.push_back(t.to_json());
      ++total;
    }
    return Reply::data(kOk, "success", json{{"list", list}, {"total", total}});
  }));
  sim.set_route(S::account, "/ticketUnreadCount", desk([](const Request&, Scenario& s, const Account& a) {
    int count = 0;
    for (const auto& t : s.tickets)
      if (t.owner == a.user_name) count += t.unread_reply_count;
    return Reply::data(kOk, "success", json{{"unread_count", count}});
  }));
  sim.set_route(S::account, "/ticketReplyList", desk([](const Request& r, Scenario& s, const Account& a) {
    auto* t = own_ticket(r, s, a);
    if (!t) return Reply::data(kRefused, "工单不存在");
    // Fetching the replies marks them as read, which lowers the sum answered by
    // /ticketUnreadCount.
    t->unread_reply_count = 0;
    json list = json::array();
    for (const auto& reply : t->replies) list.push_back(reply.to_json());
    return Reply::data(kOk, "success", json{{"list", list}, {"status", t->status}});
  }));
  sim.set_route(S::account, "/clientReply", desk([](const Request& r, Scenario& s, const Account& a) {
    auto* t = own_ticket(r, s, a);
    if (!t) return Reply::data(kRefused, "工单不存在");
    if (t->status == 2) return Reply::data(kRefused, "工单已关闭");
    auto content = text_of(r, "content");
    if (content.find_first_not_of(" \t\r\n") == std::string::npos) return Reply::data(kRefused, "内容不能为空");
    TicketReply reply;
    reply.id = s.next_reply_id++;
    // Both ids are taken as the client sent them, with 0 when absent; staff_reply, in contrast,
    // works out the parent itself.
    reply.parent_id = number_of(r, "parent_id");
    reply.reply_to_id = number_of(r, "reply_to_id");
    reply.sender_type = 1;
    reply.sender_name = a.user_name;
    reply.content = content;
    reply.images = images_of(r);
    reply.create_time = now_text();
    t->replies.push_back(reply);
    // A reply by the user puts the ticket back to 0, undoing the 1 set by an answer from staff.
    // The unread count is left alone because it counts replies from staff.
    t->status = 0;
    t->update_time = reply.create_time;
    return Reply::data(kOk, "回复成功", json{{"id", reply.id}});
  }));
  // Makes the handlers for closing and reopening. The current status is not looked at, so closing
  // a closed ticket succeeds again and just renews its update time.
  auto set_status = [desk](int status) {
    return desk([status](const Request& r, Scenario& s, const Account& a) {
      auto* t = own_ticket(r, s, a);
      if (!t) return Reply::data(kRefused, "工单不存在");
      t->status = status;
      t->update_time = now_text();
      return Reply::data(kOk, "success", true);
    });
  };
  sim.set_route(S::account, "/closeTicket", set_status(2));
  sim.set_route(S::account, "/reopenTicket", set_status(0));

  // ---- cloud service (encrypted)
  sim.set_route(S::cloud, "/getSystemConfig", [](const Request& r, Scenario& s) {
    if (!r.record) return unreadable(r);
    auto key = text_of(r, "key");
    auto it = s.system_config.find(key);
    // An unknown key is answered with kOk and an empty text, not with a refusal.
    return Reply::data(kOk, "success", it == s.system_config.end() ? json("") : json(it->second));
  });

  // ---- API service (signed)
  sim.set_route(S::api, "/api/check/version",
                [](const Request&, Scenario& s) { return Reply::api(s.version_check.to_json().dump()); });
  sim.set_route(S::api, "/api/check/rascalVersion",
                [](const Request&, Scenario& s) { return Reply::api(s.rascal_check.to_json().dump()); });
  sim.set_route(S::api, "/api/check/service",
                [](const Request&, Scenario&) { return Reply::text(200, R"({"code":200,"msg":"ok"})"); });
  sim.set_route(S::api, "/api/get/curTime", [](const Request&, Scenario& s) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    json body;
    body["code"] = 200;
    body["msg"] = "success";
    // Milliseconds since the Unix epoch, shifted by the scenario's offset: 60000 puts the service
    // clock one minute ahead, and a negative value puts it behind.
    body["result"] = now.count() + s.time_offset_ms;
    return Reply::text(200, body.dump());
  });

  // ---- management and public services (signed)
  sim.set_route(S::management, "/api/open/brandConf/adv",
                [](const Request&, Scenario& s) { return Reply::text(200, s.advertising); });
  sim.set_route(S::management, "/api/open/client/getCloudService",
                [](const Request&, Scenario& s) { return Reply::text(200, s.cloud_service); });
  sim.set_route(S::management, "/api/open/client/version/notice",
                [](const Request&, Scenario& s) { return Reply::text(200, s.version_notice); });
  // Reports success without reading what was sent, and keeps nothing from it in the scenario.
  sim.set_route(S::management, "/api/open/client/syncClientStat",
                [](const Request&, Scenario&) { return Reply::text(200, R"({"code":200,"msg":"success"})"); });
  sim.set_route(S::public_service, "/api/pub/csQrCodeList",
                [](const Request&, Scenario& s) { return Reply::text(200, s.support_contacts); });
}

}  // namespace service_sim
