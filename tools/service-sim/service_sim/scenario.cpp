#include "service_sim/scenario.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "service_sim/simulator.hpp"
#include "utils/crypto.hpp"

namespace service_sim {

namespace crypto = vantrel_iphone_lib::utils::crypto;
using json = nlohmann::ordered_json;

namespace {

constexpr std::uint32_t kOk = 100000;
constexpr std::uint32_t kRefused = 100001;
constexpr std::uint32_t kBadToken = 100401;

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  return crypto::hex_encode(raw);
}

std::string random_digits(std::size_t count) {
  std::string raw(count, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(count));
  std::string out;
  for (unsigned char c : raw) out.push_back(static_cast<char>('0' + c % 10));
  return out;
}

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
  d["phone_number"] = a.phone_number.empty() ? json(nullptr) : json(a.phone_number);
  d["invitation"] = a.invitation.empty() ? json(nullptr) : json(a.invitation);
  d["real_name"] = a.real_name;
  d["identify_num"] = a.identify_num;
  d["create_time"] = a.create_time;
  return d;
}

Account* account_of_token(Scenario& s, const std::string& token) {
  auto t = s.tokens.find(token);
  if (t == s.tokens.end()) return nullptr;
  auto a = s.accounts.find(t->second);
  return a == s.accounts.end() ? nullptr : &a->second;
}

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

std::string extension_of(const std::string& name) {
  auto slash = name.find_last_of("/\\");
  auto base = slash == std::string::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot);
}

}  // namespace

json UpdateAnswer::to_json() const {
  json j;
  j["down_load_url"] = down_load_url;
  j["update_app"] = update_app;
  j["rascal_update"] = rascal_update;
  j["forced_update"] = forced_update;
  j["version"] = version;
  return j;
}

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
  s.advertising =
      R"({"code":200,"msg":"success","data":[{"id":1,"title":"多机投屏","imgUrl":"","link":"https://www.vantrel.test"}]})";
  s.cloud_service = R"({"code":200,"msg":"success","data":{"isOpenCloudServer":false,"cloudInfo":null}})";
  s.version_notice =
      R"({"code":200,"msg":"success","data":{"version":"3.5.59","content":"<p>修复了已知问题</p>","createTime":"2026-01-05 10:00:00"}})";
  s.support_contacts =
      R"({"code":200,"msg":"success","data":[{"name":"在线客服","qrCodeUrl":"","contact":"support@vantrel.test"}]})";
  return s;
}

void install_default_routes(Simulator& sim) {
  using S = Service;

  // ---- account service (encrypted)
  sim.set_route(S::account, "/clientLogin", [](const Request& r, Scenario& s) {
    if (!r.record) return unreadable(r);
    auto it = s.accounts.find(text_of(r, "user_name"));
    if (it == s.accounts.end() || it->second.password != text_of(r, "password"))
      return Reply::data(kRefused, "账号或密码错误");
    auto token = random_hex(16);
    s.tokens[token] = it->first;
    return Reply::data(kOk, "登录成功", login_data(it->second, token));
  });
  sim.set_route(S::account, "/checkClientToken", [](const Request& r, Scenario& s) {
    if (!r.record) return unreadable(r);
    return Reply::data(kOk, "success", s.tokens.count(text_of(r, "token")) > 0);
  });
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
    if (type >= 3 && !account_of_token(s, text_of(r, "token"))) return Reply::data(kBadToken, "无效token");
    return Reply::data(kOk, "发送成功", true);
  });
  sim.set_route(S::account, "/verificationSmsCode", [](const Request& r, Scenario& s) {
    if (!r.record) return unreadable(r);
    if (text_of(r, "code") != s.verification_code) return Reply::data(kRefused, "验证码错误");
    if (auto* a = account_of_token(s, text_of(r, "token"))) a->phone_number = text_of(r, "phone_number");
    return Reply::data(kOk, "验证成功", true);
  });
  sim.set_route(S::account, "/sendVerifyCode", [](const Request& r, Scenario&) {
    if (!r.record) return unreadable(r);
    return Reply::data(kOk, "发送成功", true);
  });
  // Ticket images come as plain forms and are answered in plain JSON.
  sim.set_route(S::account, "/uploadTicketImage", [](const Request& r, Scenario& s) {
    for (const auto& part : r.parts) {
      if (part.name != "file") continue;
      if (part.body.empty()) return plain_data(kRefused, "文件不能为空");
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
    for (const auto& [address, image] : s.ticket_images)
      if (address.ends_with(r.path)) return Reply::text(200, image.bytes, image.content_type);
    return Reply::text(404, "no such image", "text/plain");
  });

  // ---- cloud service (encrypted)
  sim.set_route(S::cloud, "/getSystemConfig", [](const Request& r, Scenario& s) {
    if (!r.record) return unreadable(r);
    auto key = text_of(r, "key");
    auto it = s.system_config.find(key);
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
  sim.set_route(S::management, "/api/open/client/syncClientStat",
                [](const Request&, Scenario&) { return Reply::text(200, R"({"code":200,"msg":"success"})"); });
  sim.set_route(S::public_service, "/api/pub/csQrCodeList",
                [](const Request&, Scenario& s) { return Reply::text(200, s.support_contacts); });
}

}  // namespace service_sim
