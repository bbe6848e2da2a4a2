// Every device command reads its keys in order: the first that is missing or of the wrong type
// rejects the call with the dispatcher's argument error, and nothing reaches the helper or a phone.
#include <gtest/gtest.h>

#include "command_fixture.hpp"

using namespace command_test;

namespace {

struct Key {
  const char* name;
  json valid;
  json wrong;  // a value of another type, or out of range
};

struct CommandKeys {
  const char* command;
  std::vector<Key> keys;
};

std::string missing(const std::string& command, const std::string& key) {
  return quoted("invalid args `" + key + "` for command `" + command + "`: command " + command +
                " missing required key " + key);
}

}  // namespace

class CommandArguments : public CommandTest {};

TEST_F(CommandArguments, MissingOrMistypedKeysRejectTheCallBeforeAnyWork) {
  auto phone = stored_phone();
  const json serial = phone.udid;
  const Key s{"serial", serial, 5};
  auto text = [](const char* name) { return Key{name, "/x", json::array()}; };
  const json event = json::parse(R"({"code":0,"serial":"x","size_scale":0,"bit_rate":0,"screen_model":0,)"
                                 R"("fps_model":0,"delay":0,"screen_off":0,"event":[0,0]})");
  const std::vector<CommandKeys> table = {
      {"get_apk_list", {s}},
      {"launch_app", {s, text("package")}},
      {"get_size", {s}},
      {"close_device", {Key{"serials", serial, true}}},
      {"get_device_mode", {s}},
      {"get_serial_ip", {s}},
      {"device_is_accessible", {s}},
      {"paste_text", {s, text("message")}},
      {"input_enter", {s}},
      {"file_view", {s, text("path")}},
      {"file_remove", {s, text("path")}},
      {"file_mkdir", {s, text("path")}},
      {"file_pull", {s, text("srcPath"), text("dstPath")}},
      {"file_push", {s, text("srcPath"), text("dstPath")}},
      {"get_apk_info", {s, text("fileName")}},
      {"push_pasteboard", {s, text("text")}},
      {"pull_pasteboard", {s}},
      {"paste", {s}},
      {"copy", {s}},
      {"push_photo", {s, text("path")}},
      {"push_video", {s, text("path")}},
      {"switch_direction", {s, Key{"direction", "horizontal", nullptr}}},
      {"app_stop", {s, text("activity")}},
      {"app_install", {s, text("path")}},
      {"app_uninstall", {s, text("bundleId")}},
      {"screenshot", {s, text("outFile")}},
      {"screenshot_push", {s}},
      {"action_play", {s, Key{"keyEvents", json::array({event}), json::array({{{"code", 0}}})}}},
      {"action_act", {s, Key{"actType", 2, 256}}},
      {"reboot", {s}},
      {"lock_screen", {s, Key{"lock", 1, "1"}}},
      {"screen_locked", {s}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.command);
    for (std::size_t k = 0; k < c.keys.size(); ++k) {
      const std::string key = c.keys[k].name;
      json without = json::object();
      json wrong = json::object();
      for (std::size_t i = 0; i < c.keys.size(); ++i) {
        if (i != k) without[c.keys[i].name] = c.keys[i].valid;
        wrong[c.keys[i].name] = i == k ? c.keys[i].wrong : c.keys[i].valid;
      }
      auto a = call(c.command, without);
      EXPECT_FALSE(a->ok()) << key;
      EXPECT_EQ(a->value(), missing(c.command, key));

      auto b = call(c.command, wrong);
      EXPECT_FALSE(b->ok()) << key;
      auto prefix = "\"invalid args `" + key + "` for command `" + std::string(c.command) + "`: ";
      EXPECT_TRUE(b->value().starts_with(prefix)) << b->value();
      EXPECT_NE(b->value(), missing(c.command, key));
    }
    // With every key missing, the first one is named.
    if (!c.keys.empty()) {
      EXPECT_EQ(call(c.command, json::object())->value(), missing(c.command, c.keys[0].name));
    }
  }
  EXPECT_TRUE(sim->helper_lines().empty());
  EXPECT_TRUE(sim->agent_requests().empty());
  EXPECT_FALSE(phone.record->closed.load());
}
