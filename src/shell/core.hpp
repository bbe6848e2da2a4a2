#pragma once
// The shell's transport-free core: where every page call is routed and every event fanned out,
// whichever face (the window, or the browser on 127.0.0.1) carries them.
//
//   auto core = ShellCore::create(std::make_shared<context::AppContext>(build_app_context()));
//   core->set_command_handler(invoke_handler);         // the program's commands
//   core->add_module(std::make_shared<SqlModule>());    // "plugin:sql|…"
//   core->handle()->emit("action_stop", "\"{}\"");      // an event to every page view
//
// A face calls `invoke` for each call of its page and adds an event sink that carries events to
// its page.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "context/app_context.hpp"
#include "shell/app_handle.hpp"
#include "shell/invoke.hpp"

namespace vantrel_iphone_lib::shell {

// Who makes a call: the labels of the calling window and web view.
struct Caller {
  std::string window = "main";
  std::string webview = "main";
};

// A guarded call as it reaches its module: the permission check has passed, and the scopes that
// the matching grants carry come with it.
struct PluginCall {
  std::string module;
  std::string command;
  Caller caller;
  context::ResolvedScopes scopes;
  Invoke invoke;
};

// A service module of the shell ("sql", "fs", "clipboard-manager", …).
class PluginModule {
 public:
  virtual ~PluginModule() = default;
  virtual std::string name() const = 0;
  // Runs one call on a thread of the shell's task runtime. The module answers
  // `call.invoke.reply` exactly once (a command it lacks: `not_found(call.invoke.command)`); it
  // may keep the call and answer later from any thread.
  virtual void call(PluginCall call) = 0;
};

// The program's command handler: takes the call (moving it out) and returns true when it knows
// the name; returns false and leaves the call alone otherwise. Called on the face's thread; it
// must not block.
using CommandHandler = std::function<bool(Invoke& call)>;

// "Command <name> not found".
std::string not_found(std::string_view name);

class ShellCore : public EventEmitter, public std::enable_shared_from_this<ShellCore> {
 public:
  static std::shared_ptr<ShellCore> create(std::shared_ptr<const context::AppContext> context);

  const context::AppContext& context() const { return *context_; }
  std::shared_ptr<const context::AppContext> context_ptr() const { return context_; }

  // Set both before a face starts.
  void set_command_handler(CommandHandler handler);
  void add_module(std::shared_ptr<PluginModule> module);

  // Routes one page call: "plugin:<module>|<command>" through the permission table to its module,
  // anything else to the command handler. Every refusal answers the call; never blocks.
  void invoke(const Caller& caller, Invoke call);

  // Faces carry events to their pages through sinks. A sink is called on the emitting thread.
  using EventSink = std::function<void(const std::string& name, const std::string& payload_json)>;
  std::uint64_t add_event_sink(EventSink sink);
  void remove_event_sink(std::uint64_t id);

  // Delivers the event to every page view. Fails for a name the shell does not accept.
  Result<> emit(std::string_view name, std::string payload_json) override;

  // The handle the program keeps to emit events (the event store holds one).
  AppHandle handle() { return shared_from_this(); }

 private:
  explicit ShellCore(std::shared_ptr<const context::AppContext> context);

  std::shared_ptr<const context::AppContext> context_;
  CommandHandler handler_;
  std::map<std::string, std::shared_ptr<PluginModule>, std::less<>> modules_;
  std::mutex sinks_mutex_;
  std::map<std::uint64_t, EventSink> sinks_;
  std::uint64_t next_sink_ = 1;
};

}  // namespace vantrel_iphone_lib::shell
