// The service modules as the program adds them, through the shell's command channel, with the
// page in a browser (no native window): every granted command is served or answers
// "unsupported", the refusals of the opener and shell services, application information, page
// events, the window state of a browser tab and dialogs that answer as cancelled or as told.
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/services/services.hpp"
#include "shell_services/call_helper.hpp"
#include "shell_services/folders_fixture.hpp"
#include "support/async.hpp"

using namespace vantrel_iphone_lib;
using namespace vantrel_iphone_lib::shell::services;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class Services : public ::testing::Test {
 protected:
  Services() {
    ServicesOptions options;
    options.folders = dirs.folders;
    options.launcher = [this](const std::string& target) -> Result<> {
      std::lock_guard lock(mutex);
      opened.push_back(target);
      return {};
    };
    services = add_services(shell.core, options);
  }

  std::vector<std::string> opened_targets() {
    std::lock_guard lock(mutex);
    return opened;
  }

  vantrel_test::FakeFolders dirs;
  vantrel_test::ShellCalls shell;
  shell::services::Services services;
  std::mutex mutex;
  std::vector<std::string> opened;
};

TEST_F(Services, EveryGrantedCommandIsServedOrAnswersUnsupported) {
  // Called with no arguments: each answers its argument error, a value or "unsupported", never
  // "not found". Commands that reach outside the program (the desktop's clipboard, which other
  // tests use at the same time) are left out.
  const std::set<std::string> skip = {"plugin:window|close", "plugin:window|destroy",
                                      "plugin:clipboard-manager|read_text",
                                      "plugin:clipboard-manager|write_text",
                                      "plugin:global-shortcut|unregister_all"};
  int unsupported = 0;
  for (const auto& [key, grants] : shell.core->context().permissions.granted) {
    if (skip.contains(key)) continue;
    auto a = shell.call(key, json::object());
    EXPECT_FALSE(a.raw.empty()) << key << " was not answered";
    EXPECT_EQ(a.text().find("not found"), std::string::npos) << key << ": " << a.text();
    if (!a.ok && a.text().starts_with("unsupported: " + key + " (")) ++unsupported;
  }
  EXPECT_GT(unsupported, 40);  // menu, tray, image, webview and a few others
  auto refused = shell.call("plugin:window|set_theme", {{"theme", "dark"}});
  EXPECT_EQ(refused.value, "Command plugin:window|set_theme not allowed by ACL");
}

TEST_F(Services, OpenerAndShellOpenOnlyWhatTheyMayAndExecuteNothing) {
  // Files the page could try to have the desktop open: a script with an execute bit, an ELF
  // image without one, a document, and a link to the script.
  const fs::path script = dirs.data_dir / "run.sh";
  const fs::path elf = dirs.data_dir / "tool.png";
  const fs::path document = dirs.data_dir / "readme.txt";
  const fs::path link = dirs.data_dir / "readme-link.txt";
  std::ofstream(script) << "#!/bin/sh\nid\n";
  fs::permissions(script, fs::perms(0755));
  std::ofstream(elf, std::ios::binary) << "\x7f" "ELF\x02\x01\x01";
  std::ofstream(document) << "text";
  fs::create_symlink(script, link);
  const std::string schemes = ": only http, https, mailto and tel addresses are opened";
  const std::string program = ": a program is never opened";

  struct Case {
    const char* command;
    json args;
    bool ok;
    std::string answer;  // the refusal, or what was opened
  };
  const std::vector<Case> cases = {
      {"opener|open_url", {{"url", "https://example.org/a?b=1"}}, true, "https://example.org/a?b=1"},
      {"opener|open_url", {{"url", "HTTP://example.org"}}, true, "HTTP://example.org"},
      {"opener|open_url", {{"url", "mailto:help@example.org"}}, true, "mailto:help@example.org"},
      {"opener|open_url", {{"url", "tel:+8613800000000"}}, true, "tel:+8613800000000"},
      {"opener|open_url", {{"url", "file:///etc/passwd"}}, false, "Not allowed to open url file:///etc/passwd"},
      {"opener|open_url", {{"url", "ms-settings:privacy-webcam"}}, false, "Not allowed to open url ms-settings:privacy-webcam"},
      {"shell|open", {{"path", "https://example.org"}}, true, "https://example.org"},
      {"shell|open", {{"path", "mailto:help@example.org"}}, true, "mailto:help@example.org"},
      {"shell|open", {{"path", dirs.data_dir.string()}}, true, dirs.data_dir.string()},
      {"shell|open", {{"path", document.string()}}, true, document.string()},
      {"shell|open", {{"path", "file:///etc/passwd"}}, false, "Not allowed to open file:///etc/passwd" + schemes},
      {"shell|open", {{"path", "javascript:alert(1)"}}, false, "Not allowed to open javascript:alert(1)" + schemes},
      {"shell|open", {{"path", "data:text/html,x"}}, false, "Not allowed to open data:text/html,x" + schemes},
      {"shell|open", {{"path", "smb://host/share"}}, false, "Not allowed to open smb://host/share" + schemes},
      {"shell|open", {{"path", "ftp://host/x"}}, false, "Not allowed to open ftp://host/x" + schemes},
      {"shell|open", {{"path", "ms-settings:privacy-webcam"}}, false, "Not allowed to open ms-settings:privacy-webcam" + schemes},
      {"shell|open", {{"path", script.string()}}, false, "Not allowed to open " + script.string() + program},
      {"shell|open", {{"path", elf.string()}}, false, "Not allowed to open " + elf.string() + program},
      {"shell|open", {{"path", link.string()}}, false, "Not allowed to open " + link.string() + program},
      {"shell|open", {{"path", "/no/such/folder"}}, false, "Not allowed to open /no/such/folder: No such file or directory"},
      {"shell|open", {{"path", ""}}, false, "the text to open is empty"},
      {"shell|execute", {{"program", "sh"}, {"args", {"-c", "touch /tmp/x"}}}, false,
       "program not allowed on the configured shell scope: sh"},
      {"shell|execute", {{"program", "/usr/bin/xdg-open"}}, false,
       "program not allowed on the configured shell scope: /usr/bin/xdg-open"},
  };
  std::vector<std::string> expected_opened;
  for (const auto& c : cases) {
    auto a = shell.call(std::string("plugin:") + c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.command << " " << c.args.dump() << ": " << a.text();
    if (c.ok) expected_opened.push_back(c.answer);
    else EXPECT_EQ(a.value, c.answer) << c.command;
  }
  // The folder that holds an item is opened to reveal it; outside the file-system service's
  // folders nothing is revealed, and the answer does not tell whether the item exists.
  EXPECT_TRUE(shell.call("plugin:opener|reveal_item_in_dir", {{"path", document.string()}}).ok);
  expected_opened.push_back(dirs.data_dir.string());
  for (std::string outside : {"/etc/passwd", "/etc/no-such-file"})
    EXPECT_EQ(shell.call("plugin:opener|reveal_item_in_dir", {{"path", outside}}).value, "forbidden path: " + outside);
  EXPECT_EQ(opened_targets(), expected_opened);
  // The desktop's own launcher refuses a file that is not there before starting anything.
  EXPECT_EQ(open_with_desktop("/no/such/file.vt").error().message, "No such file or directory");
}

TEST_F(Services, ApplicationInformationAndPageEvents) {
  EXPECT_EQ(shell.call("plugin:app|version").value, "3.5.59");
  EXPECT_EQ(shell.call("plugin:app|name").value, "vantrel_iphone");
  EXPECT_EQ(shell.call("plugin:app|identifier").value, "com.vantrel.iphone");
  EXPECT_EQ(shell.call("plugin:app|app_hide").value,
            "unsupported: plugin:app|app_hide (hiding and showing a whole application is not done on this system)");

  std::mutex m;
  std::vector<std::pair<std::string, std::string>> seen;
  shell.core->add_event_sink([&](const std::string& name, const std::string& payload) {
    std::lock_guard lock(m);
    seen.emplace_back(name, payload);
  });
  EXPECT_TRUE(shell.call("plugin:event|emit", {{"event", "quickReply"}, {"payload", {{"id", 7}}}}).ok);
  EXPECT_TRUE(shell.call("plugin:event|emit", {{"event", "logout"}}).ok);
  EXPECT_TRUE(shell.call("plugin:event|emit_to", {{"target", "main"}, {"event", "a:b"}, {"payload", "x"}}).ok);
  EXPECT_TRUE(shell.call("plugin:event|emit_to", {{"target", {{"label", "nobody"}}}, {"event", "lost"}}).ok);
  auto bad = shell.call("plugin:event|emit", {{"event", "bad name!"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text().find("Event name must include only"), std::string::npos);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"quickReply", R"({"id":7})"}, {"logout", "null"}, {"a:b", R"("x")"}}));
  }

  auto id = shell.call("plugin:event|listen", {{"event", "action_stop"}});
  ASSERT_TRUE(id.ok);
  EXPECT_TRUE(shell.call("plugin:event|unlisten", {{"event", "action_stop"}, {"eventId", id.value}}).ok);
}

TEST_F(Services, ABrowserTabKeepsTheWindowStateThePageSets) {
  EXPECT_EQ(shell.call("plugin:window|title").value, "加载中..");
  EXPECT_EQ(shell.call("plugin:window|is_fullscreen").value, false);
  EXPECT_EQ(shell.call("plugin:window|is_maximized").value, true);
  EXPECT_TRUE(shell.call("plugin:window|set_title", {{"value", "云手机"}}).ok);
  EXPECT_TRUE(shell.call("plugin:window|set_fullscreen", {{"value", true}}).ok);
  EXPECT_TRUE(shell.call("plugin:window|unmaximize").ok);
  EXPECT_EQ(shell.call("plugin:window|title").value, "云手机");
  EXPECT_EQ(shell.call("plugin:window|is_fullscreen").value, true);
  EXPECT_EQ(shell.call("plugin:window|is_maximized").value, false);
  EXPECT_FALSE(shell.call("plugin:window|set_fullscreen", {{"value", "yes"}}).ok);
  EXPECT_EQ(shell.call("plugin:window|get_all_windows").value, json({"main"}));
  EXPECT_TRUE(shell.call("plugin:window|inner_size").text().starts_with("unsupported: plugin:window|inner_size"));
}

TEST_F(Services, DialogsWithoutAWindowAnswerCancelledOrAsTold) {
  EXPECT_TRUE(shell.call("plugin:dialog|open", {{"options", {{"multiple", true}}}}).value.is_null());
  EXPECT_EQ(shell.call("plugin:dialog|confirm", {{"message", "删除?"}}).value, false);
  EXPECT_TRUE(shell.call("plugin:dialog|message", {{"message", "done"}}).value.is_null());

  // A file the user picks may be read by the file-system service, though it lies outside the
  // program's folders; a folder picked for saving opens what lies in it.
  const fs::path picked = dirs.outside / "picked.ipa";
  std::ofstream(picked) << "ipa";
  const std::string other = (dirs.outside / "other.ipa").string();
  std::ofstream(other) << "other";
  EXPECT_EQ(shell.call("plugin:fs|read_text_file", {{"path", picked.string()}}).value,
            "forbidden path: " + picked.string());
  services.dialog_answers->push(json::array({picked.string()}));
  services.dialog_answers->push(true);
  auto chosen = shell.call("plugin:dialog|open",
                           {{"options", {{"multiple", true}, {"filters", {{{"name", "IPA"}, {"extensions", {"ipa"}}}}}}}});
  EXPECT_EQ(chosen.value, json::array({picked.string()}));
  EXPECT_EQ(shell.call("plugin:dialog|ask", {{"message", "继续?"}}).value, true);
  EXPECT_EQ(shell.call("plugin:fs|read_text_file", {{"path", picked.string()}}).value, "ipa");
  EXPECT_FALSE(shell.call("plugin:fs|read_text_file", {{"path", other}}).ok);

  auto bad = shell.call("plugin:dialog|open", {{"options", {{"filters", "ipa"}}}});
  EXPECT_NE(bad.text().find("invalid args `options`"), std::string::npos) << bad.text();
}

}  // namespace
