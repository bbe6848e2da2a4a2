/*
 * Answers the page's questions about the application and handles its event commands. AppModule
 * replies straight from its settings. EventModule checks the event name first, then either passes
 * the event to the shared emitter or updates its own table of listeners. That table is only
 * bookkeeping: emitting never looks at it. A mutex guards it because calls arrive on task runtime
 * threads.
 */
#include "shell/services/app_event.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/command_args.hpp"
#include "shell/services/common.hpp"

namespace vantrel_iphone_lib::shell::services {

using nlohmann::json;

void AppModule::call(PluginCall call) {
  const std::string& c = call.command;
  if (c == "version") return resolve(call, Json(settings_.version.text()));
  if (c == "name") return resolve(call, Json(settings_.product_name));
  if (c == "identifier") return resolve(call, Json(settings_.identifier));
  if (c == "shell_version") return resolve(call, Json(VANTREL_VERSION));
  if (c == "bundle_type") return resolve(call, Json(nullptr));
  if (c == "app_hide" || c == "app_show")
    return reject_unsupported(call, "(hiding and showing a whole application is not done on this system)");
  if (c == "register_listener" || c == "remove_listener")
    return reject_unsupported(call, "(this system sends the application no such events)");
  reject(call, not_found(call.invoke.command));
}

void EventModule::call(PluginCall call) {
  const std::string& c = call.command;
  auto event = text_arg(call, "event");
  // Every command of this module needs a valid event name, so the check comes before the dispatch;
  // an unknown command without one gets the argument error, not "not found".
  if (!event) return reject(call, event.error());
  if (!is_valid_event_name(*event))
    return reject(call, "invalid args `event` for command `" + call.invoke.command +
                            "`: Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");

  if (c == "emit" || c == "emit_to") {
    if (c == "emit_to") {
      const json* target = find_arg(call, "target");
      std::string label;
      // The target may be "main" or {"label": "main"}. The json() default makes a missing label
      // null, which fails the string test and leads to the rejection.
      if (target && target->is_string()) label = target->get<std::string>();
      else if (target && target->is_object() && target->value("label", json()).is_string())
        label = (*target)["label"].get<std::string>();
      else return reject(call, invalid_arg(call, "target", "expected a window label"));
      // The page's windows all share one view of events; another label reaches nobody.
      if (std::find(labels_.begin(), labels_.end(), label) == labels_.end()) return resolve_null(call);
    }
    const json* payload = find_arg(call, "payload");
    // The weak pointer keeps this module from owning the emitter; a core that holds the module
    // would otherwise keep itself alive. The lock holds the emitter only for this call.
    auto events = events_.lock();
    if (!events) return reject(call, "the shell has ended");
    // A missing payload is sent as the JSON text "null", because the emitter takes text and not a
    // value. Bytes that are not UTF-8 are replaced, so dump does not throw.
    auto sent = events->emit(*event, payload ? payload->dump(-1, ' ', false, json::error_handler_t::replace) : "null");
    if (!sent) return reject(call, sent.error());
    return resolve_null(call);
  }
  if (c == "listen") {
    std::lock_guard lock(mutex_);
    std::uint64_t id = next_id_++;
    listening_[id] = *event;
    return resolve(call, Json(id));
  }
  if (c == "unlisten") {
    auto id = app::read_arg<std::int64_t>(call.invoke, "eventId");
    if (!id) return reject(call, id.error());
    std::lock_guard lock(mutex_);
    // Both id and name must match. If listening to "a" gave id 1, unlisten with "b" and 1 removes
    // nothing, yet still answers null. A negative id becomes a huge unsigned one and finds no
    // entry.
    if (auto it = listening_.find(static_cast<std::uint64_t>(*id)); it != listening_.end() && it->second == *event)
      listening_.erase(it);
    return resolve_null(call);
  }
  reject(call, not_found(call.invoke.command));
}

std::size_t EventModule::listeners(const std::string& event) const {
  // Counts entries rather than distinct pages: listening twice to one event counts as two.
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(listening_.begin(), listening_.end(),
                                                [&](const auto& l) { return l.second == event; }));
}

}  // namespace vantrel_iphone_lib::shell::services
