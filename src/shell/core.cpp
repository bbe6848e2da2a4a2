/*
 * Routes each page call to its handler and copies each event to the registered sinks. Calls whose
 * command starts with "plugin:" pass the permission table and are then posted to their module on
 * the shell's task runtime; the rest go to the program's handler on the calling thread. Only the
 * sink map is locked, so the handler and the modules have to be in place before calls arrive.
 */
#include "shell/core.hpp"

#include <exception>
#include <vector>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace vantrel_iphone_lib::shell {

namespace {
constexpr std::string_view kLog = "vantrel_iphone_lib::shell";
}

std::string not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::shared_ptr<ShellCore> ShellCore::create(std::shared_ptr<const context::AppContext> context) {
  // The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
  // shared_ptr because handle() uses shared_from_this().
  return std::shared_ptr<ShellCore>(new ShellCore(std::move(context)));
}

ShellCore::ShellCore(std::shared_ptr<const context::AppContext> context)
    : context_(std::move(context)) {}

void ShellCore::set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }

void ShellCore::add_module(std::shared_ptr<PluginModule> module) {
  // The name is read before the pointer is moved into the map. A second module with the same name
  // replaces the first.
  std::string name = module->name();
  modules_[std::move(name)] = std::move(module);
}

void ShellCore::invoke(const Caller& caller, Invoke call) {
  if (call.command.starts_with("plugin:")) {
    auto scopes = context_->permissions.resolve(call.command, caller.window, caller.webview);
    if (!scopes) {
      call.reply.reject_text(scopes.error().message);
      return;
    }
    auto module = modules_.find(scopes->module);
    if (module == modules_.end()) {
      call.reply.reject_text(not_found(call.command));
      return;
    }
    // Braces evaluate their initialisers from left to right, so module and command are copied out
    // of the scopes before the scopes themselves are moved.
    PluginCall plugin{scopes->module, scopes->command, caller, std::move(*scopes), std::move(call)};
    // Modules may do file or database work: they run on the shell's task runtime, never on the
    // face's thread.
    boost::asio::post(runtime::shell().executor(),
                      [m = module->second, p = std::make_shared<PluginCall>(std::move(plugin))] {
                        try {
                          m->call(std::move(*p));
                        } catch (const std::exception& e) {
                          VLOG_ERROR(kLog, "module {} failed on {}: {}", m->name(),
                                     p->invoke.command, e.what());
                          p->invoke.reply.reject_text(e.what());
                        }
                      });
    return;
  }
  // A handler that returns false has left the call whole, so its reply can still carry the
  // rejection below.
  if (handler_ && handler_(call)) return;
  call.reply.reject_text(not_found(call.command));
}

std::uint64_t ShellCore::add_event_sink(EventSink sink) {
  std::lock_guard lock(sinks_mutex_);
  std::uint64_t id = next_sink_++;
  sinks_.emplace(id, std::move(sink));
  return id;
}

void ShellCore::remove_event_sink(std::uint64_t id) {
  std::lock_guard lock(sinks_mutex_);
  sinks_.erase(id);
}

Result<> ShellCore::emit(std::string_view name, std::string payload_json) {
  if (!is_valid_event_name(name)) return failf("invalid event name: {}", name);
  // Faces put the payload into the page's script as it is: it must be one JSON value.
  if (!nlohmann::json::accept(payload_json)) return failf("event {}: payload is not JSON", name);
  // The sinks are copied under the lock and run after it is released, so a sink may add or remove
  // sinks without deadlock. One removed after the copy still receives this event.
  std::vector<EventSink> sinks;
  {
    std::lock_guard lock(sinks_mutex_);
    for (const auto& [id, sink] : sinks_) sinks.push_back(sink);
  }
  const std::string event(name);
  // Sinks run one after another in id order, which is the order they were added, so a slow one
  // delays the rest and the emitter.
  for (const auto& sink : sinks) sink(event, payload_json);
  return {};
}

}  // namespace vantrel_iphone_lib::shell
