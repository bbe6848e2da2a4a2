// The command dispatcher: the table of names in order, unknown names left to the shell, the
// argument reader's rejection texts, and every call answered exactly once by its own task.
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/command_args.hpp"
#include "app/dispatcher.hpp"
#include "support/support.hpp"

using namespace vantrel_iphone_lib;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// What the page got back for one call.
struct Answer {
  // Held by the reply callback while it writes the three result fields, and by wait() while it
  // reads the count.
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  bool ok = false;
  std::string json_text;

  // The predicate looks at the count, so an answer that came before the wait is not missed and a
  // spurious wake-up does not end it. Returns false when 20 seconds pass without an answer.
  bool wait() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return count > 0; });
  }
};

shell::Invoke make_call(std::string name, const std::shared_ptr<Answer>& answer,
                        json args = json::object()) {
  shell::Invoke call;
  call.command = std::move(name);
  call.args = std::make_shared<const json>(std::move(args));
  // The callback owns a share of the answer, so a reply that comes after the waiting test has
  // given up still writes to live memory. It counts instead of setting a flag, which lets a second
  // reply show up as 2.
  call.reply = shell::Reply([answer](bool ok, std::string text) {
    std::lock_guard lock(answer->m);
    ++answer->count;
    answer->ok = ok;
    answer->json_text = std::move(text);
    answer->cv.notify_all();
  });
  return call;
}

// Calls a command through the dispatcher and waits for its answer.
std::shared_ptr<Answer> call(std::string name, json args = json::object()) {
  auto answer = std::make_shared<Answer>();
  auto c = make_call(std::move(name), answer, std::move(args));
  // EXPECT, because ASSERT macros cannot be used in a function that returns a value. After a
  // failed wait the caller gets an answer with a count of 0 and ok still false.
  EXPECT_TRUE(app::invoke_handler(c));
  EXPECT_TRUE(answer->wait());
  return answer;
}

// A rejection arrives as a JSON string, so the plain text is dumped the same way: it gains outer
// quotes, and any quotes inside are escaped.
std::string rejected(const std::string& text) { return json(text).dump(); }

}  // namespace

TEST(Dispatcher, TableHoldsEveryNameAtItsPlace) {
  // Compared as a whole vector, so a missing, extra, repeated or moved name fails the test. A new
  // command has to be entered here at the same position as in the table.
  const std::vector<std::string_view> golden = {
      "start_updater", "read_sys_config", "read_config", "write_config", "get_ws_port",
      "get_apk_list", "launch_app", "get_size", "close_device", "get_device_mode",
      "get_serial_ip", "device_is_accessible", "paste_text", "input_enter", "file_view",
      "file_remove", "file_mkdir", "file_pull", "file_push", "get_apk_info",
      "push_pasteboard", "pull_pasteboard", "paste", "copy", "push_photo",
      "push_video", "switch_direction", "app_stop", "app_install", "app_uninstall",
      "screenshot", "screenshot_push", "get_device_list", "action_play", "action_act",
      "reboot", "lock_screen", "screen_locked", "check_service", "get_windows_language",
      "get_cur_time", "is_duration_greater_than_24_hours", "oem_adv_config", "sync_client_stat",
      "version_notice", "get_brand_cloud_service", "get_cs_qr_code_list", "client_login",
      "get_computer_id", "get_computer_name", "check_client_token", "client_logout",
      "client_register", "client_pwd_reset", "send_verify_code", "send_sms_verify_code",
      "verify_sms_code", "get_system_config", "cur_env", "tp_common_request",
      "upload_ticket_image", "delete_ticket_image", "open_api_ws_connect", "open_api_ws_closed",
      "stop_open_api_listener", "remember_password", "read_password", "forget_password",
      "get_open_api_port"};
  std::vector<std::string_view> names;
  for (const auto& c : app::command_table()) {
    names.push_back(c.name);
    EXPECT_NE(c.handler, nullptr) << c.name;
  }
  EXPECT_EQ(names, golden);
}

TEST(Dispatcher, UnknownNamesGoBackToTheShellUntouched) {
  // Near misses of real names: another letter case, a trailing space, a mere prefix. The lookup
  // must match the exact text, without trimming or folding.
  for (const char* name : {"Read_config", "read_config ", "read", "", "plugin:sql|load"}) {
    SCOPED_TRACE(name);
    auto answer = std::make_shared<Answer>();
    auto c = make_call(name, answer);
    EXPECT_FALSE(app::invoke_handler(c));
    // A refused call must keep its name and its open reply, because the caller still needs both to
    // answer it.
    EXPECT_EQ(c.command, name);
    EXPECT_FALSE(c.reply.answered());
    c.reply.reject_text(std::string("Command ") + name + " not found");  // what the shell does
    // There is no wait here: the check relies on reject_text running the callback before it
    // returns.
    EXPECT_EQ(answer->count, 1);
  }
}

TEST(Dispatcher, ArgumentRejectionTexts) {
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"missing key", json::object(),
       "invalid args `strConfig` for command `write_config`: command write_config missing "
       "required key strConfig"},
      {"number for a text", {{"strConfig", 5}},
       "invalid args `strConfig` for command `write_config`: invalid type: integer `5`, expected "
       "a string"},
      {"null for a text", {{"strConfig", nullptr}},
       "invalid args `strConfig` for command `write_config`: invalid type: null, expected a string"},
      {"raw byte body", json::binary({1, 2, 3}),
       "invalid args `strConfig` for command `write_config`: command write_config expected a "
       "value for key strConfig but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call("write_config", c.args);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json_text, rejected(c.error));
  }
}

TEST(Dispatcher, ConcurrentCallsAreEachAnsweredOnce) {
  // Commands that need no files: without sys_config.toml read_sys_config answers "", and a
  // write_config without its argument is rejected before any work.
  std::vector<std::shared_ptr<Answer>> answers;
  // All 40 calls are started before the first wait, so they can overlap. Odd numbers read and
  // succeed, even ones are rejected.
  for (int i = 0; i < 40; ++i) {
    auto answer = std::make_shared<Answer>();
    auto c = make_call(i % 2 ? "read_sys_config" : "write_config", answer, {{"ignored", i}});
    ASSERT_TRUE(app::invoke_handler(c));
    answers.push_back(answer);
  }
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(answers[i]->wait());
    EXPECT_EQ(answers[i]->ok, i % 2 == 1);
    if (i % 2) {
      EXPECT_EQ(answers[i]->json_text, R"("")");
    }
  }
  // Leaves time for a surplus second reply to arrive; the waits above already return at the first
  // one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const auto& a : answers) EXPECT_EQ(a->count, 1);
}

TEST(Dispatcher, ConfigurationCommandsAnswerTextsAndNull) {
  vantrel_test::TempDir work, data_home;
  // The working directory and the environment belong to the whole process, so both are saved here
  // and put back at the end for the tests that follow.
  auto old_cwd = fs::current_path();
  fs::current_path(work.path());
  const char* old_home = std::getenv("XDG_DATA_HOME");
  // Copied, because the setenv below may invalidate the pointer from getenv. The empty optional
  // stands for "was not set", which the end restores with unsetenv instead of an empty value.
  std::optional<std::string> saved = old_home ? std::optional<std::string>(old_home) : std::nullopt;
  ::setenv("XDG_DATA_HOME", data_home.path().c_str(), 1);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // command reads it.
  std::ofstream(work.path() / "sys_config.toml") << "[brand]\nbrand_code = \"K9SXR2H6TB\"\n";

  auto sys = call("read_sys_config", {{"anything", 1}});
  EXPECT_TRUE(sys->ok);
  // The answer is JSON inside a JSON string: the table becomes compact JSON text, and that text is
  // dumped once more as a string.
  EXPECT_EQ(sys->json_text, json(R"({"brand":{"brand_code":"K9SXR2H6TB"}})").dump());

  auto written = call("write_config", {{"strConfig", R"({"mode":{"hid":true}})"}, {"other", 1}});
  EXPECT_TRUE(written->ok);
  EXPECT_EQ(written->json_text, "null");
  auto read = call("read_config");
  // Only mode.hid was written, yet input.switch comes back as true: a setting left out of the text
  // is filled in by the time it is read.
  EXPECT_EQ(read->json_text, json(R"({"input":{"switch":true},"mode":{"hid":true}})").dump());

  // A rejected call leaves the settings as they were.
  EXPECT_FALSE(call("write_config", {{"strConfig", 1}})->ok);
  // Compared with the answer from before the rejected call, so the earlier settings must survive,
  // defaults included.
  EXPECT_EQ(call("read_config")->json_text, read->json_text);
  fs::current_path(old_cwd);
  if (saved)
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

TEST(CommandArgs, TypesAndRanges) {
  // Builds a call without a reply, since the argument readers are used here on their own, without
  // the dispatcher.
  auto reader_call = [](json args) {
    shell::Invoke c;
    c.command = "cmd";
    c.args = std::make_shared<const json>(std::move(args));
    return c;
  };
  // In these braces the JSON library makes an object of a list whose items are all pairs starting
  // with a string, and an array of any other list. So "map" is an object, while "bytes" is an
  // array.
  auto c = reader_call({{"s", "x"}, {"n", nullptr}, {"u8", 255}, {"big", 256}, {"i64", -5},
                        {"map", {{"a", "b"}}}, {"any", {{"a", 1}}}, {"bytes", {0, 255}},
                        {"bad_bytes", {1, 256}}, {"flag", true}});
  EXPECT_EQ(*app::read_arg<std::string>(c, "s"), "x");
  // Two layers: the outer result says that reading worked, the inner optional whether there was a
  // value. Null and a missing key both give an empty optional and no error.
  EXPECT_EQ(*app::read_arg<std::optional<std::string>>(c, "n"), std::nullopt);
  EXPECT_EQ(*app::read_arg<std::optional<std::string>>(c, "absent"), std::nullopt);
  EXPECT_EQ(*app::read_arg<std::optional<std::string>>(c, "s"), "x");
  EXPECT_EQ(*app::read_arg<std::uint8_t>(c, "u8"), 255);
  // The range is that of the requested type: 256 is one too many for u8, but the next check reads
  // the same argument as u32.
  EXPECT_EQ(app::read_arg<std::uint8_t>(c, "big").error().message,
            "invalid args `big` for command `cmd`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(*app::read_arg<std::uint32_t>(c, "big"), 256u);
  EXPECT_EQ(app::read_arg<std::uint32_t>(c, "i64").error().message,
            "invalid args `i64` for command `cmd`: invalid value: integer `-5`, expected u32");
  EXPECT_EQ(*app::read_arg<std::int64_t>(c, "i64"), -5);
  EXPECT_EQ(*app::read_arg<bool>(c, "flag"), true);
  // Every value in a text map has to be a string. In the failing case below, the message describes
  // the inner value 1 but names the outer argument.
  EXPECT_EQ(app::read_arg<app::TextMap>(c, "map")->at("a"), "b");
  EXPECT_EQ(app::read_arg<app::TextMap>(c, "any").error().message,
            "invalid args `any` for command `cmd`: invalid type: integer `1`, expected a string");
  EXPECT_EQ((*app::read_arg<json>(c, "any"))["a"], 1);
  EXPECT_EQ(*app::read_arg<app::Bytes>(c, "bytes"), (app::Bytes{0, 255}));
  // One element out of range rejects the whole list; 256 is not cut down to 0.
  EXPECT_FALSE(app::read_arg<app::Bytes>(c, "bad_bytes"));
  EXPECT_EQ(app::read_arg<std::vector<model::KeyEvent>>(c, "s").error().message,
            "invalid args `s` for command `cmd`: invalid type: string \"x\", expected a sequence");

  // In declared order: the first failing argument decides.
  auto both = app::read_args<std::string, std::uint8_t>(c, "s", "u8");
  ASSERT_TRUE(both);
  // The values come back in the order of the type list, so index 1 is the u8.
  EXPECT_EQ(std::get<1>(*both), 255);
  // Both arguments would fail, since "absent" is missing and not optional here. Only the error of
  // "big" is reported.
  auto first_fails = app::read_args<std::uint8_t, std::string>(c, "big", "absent");
  EXPECT_EQ(first_fails.error().message,
            "invalid args `big` for command `cmd`: invalid value: integer `256`, expected u8");
}
