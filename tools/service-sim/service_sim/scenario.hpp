#pragma once
// The default scenario: what the simulated services know and answer unless a test changes it.
//
// A demo account and a verification code are made for each run (the program prints both).
// Account service: sign-in, token check, registration and password reset (with the code),
// verification codes by SMS and mail, ticket images (upload, delete, and GET of the stored
// picture), and code 100000 for every other path. Cloud service: system configuration values.
// API service: version checks answering "no update" (enciphered), the connectivity check, the
// time. Management and public services: plausible advertising, cloud-service, version-notice,
// statistics and support-contact replies.
//
// The screens around the phones get material that tests what the page does with outside data:
// notices whose HTML carries a script, an `onerror` image and a `javascript:` link (one of them
// forced), a ticket desk for the demo account (a complaint with a reply to a nested reply, a
// closed suggestion; filing, replying, closing and reopening work), a chat-assistant record, and a
// version notice and ticket promise holding hostile HTML as well.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace service_sim {

class Simulator;

struct Account {
  std::string user_name;
  std::string password;
  std::string phone_number;
  std::string invitation;
  std::string real_name;
  std::string identify_num;
  std::string create_time;  // "2026-01-05 10:20:30"
};

// The answer of a version check, as the API service enciphers it.
struct UpdateAnswer {
  std::string down_load_url;
  bool update_app = false;
  bool rascal_update = false;
  bool forced_update = false;
  std::string version = "3.5.59";

  nlohmann::ordered_json to_json() const;
};

struct TicketImage {
  std::string file_name;
  std::string content_type;
  std::string bytes;
};

struct TicketReply {
  std::int64_t id = 0;
  std::int64_t parent_id = 0;
  std::int64_t reply_to_id = 0;
  int sender_type = 1;  // 1 the user, 2 the person in charge
  std::string sender_name;
  std::string content;
  std::string images = "[]";  // JSON text of a list of addresses
  std::string create_time;
  std::string reply_prefix;

  nlohmann::ordered_json to_json() const;
};

struct Ticket {
  std::int64_t ticket_id = 0;
  std::string owner;  // user name
  int ticket_type = 1;  // 1 complaint, 2 suggestion
  int category = 2;
  int status = 0;  // 0 waiting for a reply, 1 replied, 2 closed
  std::string content;
  std::string images = "[]";
  std::string create_time;
  std::string update_time;
  int unread_reply_count = 0;
  std::vector<TicketReply> replies;

  nlohmann::ordered_json to_json() const;  // without the replies
};

struct Scenario {
  std::map<std::string, Account> accounts;  // by user name
  std::map<std::string, std::string> tokens;  // login token → user name
  std::string demo_user;
  std::string demo_password;
  // The code that registration, password reset and SMS checks accept (sent codes are this one).
  std::string verification_code;
  UpdateAnswer version_check;  // "/api/check/version"
  UpdateAnswer rascal_check;   // "/api/check/rascalVersion"
  std::int64_t time_offset_ms = 0;  // the service's clock: now + offset
  std::map<std::string, std::string> system_config;  // "/getSystemConfig": key → value
  std::string image_base;  // where uploaded ticket images are kept: "<account>/ticket-images/"
  std::map<std::string, TicketImage> ticket_images;  // address → picture
  // Plain reply bodies of the management and public services (JSON texts).
  std::string advertising;
  std::string cloud_service;
  std::string version_notice;
  std::string support_contacts;
  // Account-service material of the screens around the phones (through the page-chosen request).
  nlohmann::ordered_json notices = nlohmann::ordered_json::array();  // "/queryClientNotice" data
  std::vector<Ticket> tickets;
  std::int64_t next_ticket_id = 100;
  std::int64_t next_reply_id = 1000;
  std::string ticket_promise;  // HTML, "/createTicket" data.promise_content
  nlohmann::ordered_json chat_bot;  // "/getChatBotClientInfo" data {Token, ID}

  Ticket* ticket(std::int64_t id);
  // A reply of the person in charge to a ticket (counted unread); none when no such ticket.
  std::optional<TicketReply> staff_reply(std::int64_t ticket_id, std::string content, std::int64_t reply_to = 0);

  // A fresh demo account (random password) and code.
  static Scenario make_default();
};

// Registers the default handlers of every service.
void install_default_routes(Simulator& sim);

}  // namespace service_sim
