// The shell's core: how page calls reach the program's commands and the modules, and how events
// reach the faces.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "shell/bridge.hpp"
#include "shell/core.hpp"
#include "utils/runtime.hpp"

using namespace vantrel_iphone_lib;
using namespace std::chrono_literals;

namespace {

// Drives the shell core as a page would and checks what comes back. A call is built with a promise
// behind its reply, handed to invoke(), and awaited through the matching future. Guarded names
// pass the permission table before a module sees them, while other names go to the command
// handler. The later tests follow events from emit() to the registered sinks, and check the script
// text that is handed to the page.
struct Answer {
  bool ok;
  // The reply as JSON text, so a plain string still carries its quotes.
  std::string json;
};

// A call whose answer can be awaited.
std::pair<shell::Invoke, std::future<Answer>> make_call(std::string name,
                                                        nlohmann::json args = nlohmann::json::object()) {
  // Shared, because the reply may be given after make_call has returned. set_value throws on a
  // second call, so a command must answer exactly once.
  auto promise = std::make_shared<std::promise<Answer>>();
  shell::Invoke call;
  call.command = std::move(name);
  call.args = std::make_shared<const nlohmann::json>(std::move(args));
  call.reply = shell::Reply([promise](bool ok, std::string json) { promise->set_value({ok, json}); });
  return {std::move(call), promise->get_future()};
}

// A call that is never answered becomes a failed Answer after ten seconds, so the test fails
// instead of hanging.
Answer wait(std::future<Answer>& f) {
  if (f.wait_for(10s) != std::future_status::ready) return {false, "\"no answer\""};
  return f.get();
}

// A small module that checks its path against the scopes it was given, then reports the command
// and the number of command scopes so that tests can see what arrived.
class FsModule : public shell::PluginModule {
 public:
  std::string name() const override { return "fs"; }
  void call(shell::PluginCall call) override {
    // A call without a path falls back to the empty string, which the scope check refuses.
    auto path = call.invoke.arguments().value("path", std::string());
    // Every base-folder variable resolves to "/cache" here.
    auto allowed = context::check_fs_path(call.scopes, path, [](std::string_view) {
      return std::optional<std::string>("/cache");
    });
    if (!allowed) return call.invoke.reply.reject_text(allowed.error().message);
    call.invoke.reply.resolve({{"command", call.command},
                               {"scopes", call.scopes.command_scopes.size()}});
  }
};

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::shell().start(2);
    core = shell::ShellCore::create(
        std::make_shared<context::AppContext>(context::build_app_context()));
    core->set_command_handler([this](shell::Invoke& call) {
      // Returning false passes the name on, and the core then answers "not found".
      if (call.command != "read_config") return false;
      // Recorded before replying, since the waiting test may read the list as soon as the answer
      // is there.
      handled.push_back(call.command);
      call.reply.resolve("config");
      return true;
    });
    core->add_module(std::make_shared<FsModule>());
  }
  // Runs before the fixture's members are destroyed, so the runtime stops while the core still
  // exists.
  void TearDown() override { runtime::shell().stop(); }

  // Without an explicit caller the call counts as coming from the main window, which is why the
  // guarded commands below succeed.
  Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
              shell::Caller caller = {}) {
    auto [c, f] = make_call(name, std::move(args));
    core->invoke(caller, std::move(c));
    return wait(f);
  }

  std::shared_ptr<shell::ShellCore> core;
  std::vector<std::string> handled;
};

}  // namespace

TEST_F(CoreTest, CallsAreRoutedAndEveryRefusalAnswersWithItsText) {
  struct Case {
    const char* name;
    bool ok;
    const char* json;
  };
  // Permission is checked before the module is looked up: "plugin:nothing|x" gets the ACL text,
  // while the granted "plugin:sql|select" gets as far as "not found". "read_config " keeps its
  // trailing space, hence the two spaces in its message.
  const Case cases[] = {
      {"read_config", true, R"("config")"},
      {"Read_config", false, R"("Command Read_config not found")"},
      {"read_config ", false, R"("Command read_config  not found")"},
      {"plugin:fs|exists", true, R"({"command":"exists","scopes":1})"},
      {"plugin:fs|read_dir", true, R"({"command":"read_dir","scopes":0})"},
      {"plugin:fs|stat", false, R"("Command plugin:fs|stat not allowed by ACL")"},
      {"plugin:window|set_theme", false, R"("Command plugin:window|set_theme not allowed by ACL")"},
      {"plugin:nothing|x", false, R"("Command plugin:nothing|x not allowed by ACL")"},
      // Granted, but no module of that name is plugged in.
      {"plugin:sql|select", false, R"("Command plugin:sql|select not found")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call(c.name, {{"path", "/tmp/x"}});
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.json, c.json);
  }
  // The two misspelt names must not have reached the handler's own branch.
  EXPECT_EQ(handled, std::vector<std::string>{"read_config"});
}

TEST_F(CoreTest, GuardedCallsFromAnotherWindowAreRefused) {
  auto answer = call("plugin:fs|exists", {{"path", "/tmp"}}, shell::Caller{"other", "other"});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"("Command plugin:fs|exists not allowed by ACL")");
  // Program commands need no grant, whichever window calls.
  EXPECT_TRUE(call("read_config", {}, shell::Caller{"other", "other"}).ok);
}

TEST_F(CoreTest, ModulesSeeTheScopesOfTheirCall) {
  // "read_file" is granted, so this refusal comes from the module's path check and not from the
  // table.
  auto answer = call("plugin:fs|read_file", {{"path", ""}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"("forbidden path: ")");
}

TEST_F(CoreTest, EventsReachEverySinkAndBadNamesOrPayloadsAreRefused) {
  std::vector<std::string> first, second;
  // The returned id is kept because this sink is removed later; the second one stays registered to
  // the end.
  auto a = core->add_event_sink([&](const std::string& n, const std::string& p) { first.push_back(n + "=" + p); });
  core->add_event_sink([&](const std::string& n, const std::string& p) { second.push_back(n + "=" + p); });
  shell::AppHandle handle = core->handle();
  EXPECT_TRUE(handle->emit("action_stop", R"("{\"serial\":\"X\"}")").has_value());
  EXPECT_TRUE(handle->emit("", R"("")").has_value());  // the empty name passes
  EXPECT_TRUE(handle->emit("a-b/c:d_e", R"({"code":1})").has_value());
  // Hyphen, slash, colon and underscore pass in a name; a space or a dot does not. The payload
  // must parse as JSON and is delivered as the same text.
  EXPECT_FALSE(handle->emit("has space", R"("x")").has_value());
  EXPECT_FALSE(handle->emit("dot.name", R"("x")").has_value());
  EXPECT_FALSE(handle->emit("ok", "not json").has_value());
  core->remove_event_sink(a);
  EXPECT_TRUE(handle->emit("late", "1").has_value());

  const std::vector<std::string> expected = {R"(action_stop="{\"serial\":\"X\"}")", R"(="")",
                                             R"(a-b/c:d_e={"code":1})"};
  EXPECT_EQ(first, expected);
  // Three accepted events plus "late"; the refused ones reached no sink. Reading the lists
  // straight after emit() relies on the sinks having run by the time it returns.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second.back(), "late=1");
}

TEST(Bridge, ScriptCarriesTheGrantedModulesAndEscapesItsConfiguration) {
  auto ctx = context::build_app_context();
  // One setting deliberately contains a closing script tag.
  shell::BridgeTransport transport{shell::BridgeTransport::Kind::WebKit, "h", "</script>", {}};
  std::string script = shell::bridge_script(ctx, "main", transport);
  // Left unescaped, that tag would end an inline script early and spill the rest into the page.
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  EXPECT_NE(script.find(R"("clipboard-manager":["read_text","write_text"])"), std::string::npos);
  // Has to be updated together with the program's version.
  EXPECT_NE(script.find(R"("version":"3.5.59")"), std::string::npos);
  // Another window is granted nothing, so its page sees no module objects.
  EXPECT_NE(shell::bridge_script(ctx, "other", transport).find(R"("modules":{})"),
            std::string::npos);
  // The payload goes in as it is, a JavaScript literal and not a quoted string, so the page
  // receives an object.
  EXPECT_EQ(shell::event_script("ping", R"({"a":1})"),
            R"(window.__VANTREL_DISPATCH__("ping", {"a":1});)");
}
