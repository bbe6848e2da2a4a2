#pragma once
// The shell's application information ("plugin:app|…") and page events ("plugin:event|…").
//
//   app version → "3.5.59";  name → "vantrel_iphone";  identifier → "com.vantrel.iphone";
//   shell_version → this build's version;  bundle_type → null (not installed from a package)
//   app_hide, app_show, register_listener, remove_listener → "unsupported"
//
//   event emit {event, payload?} → null; the event reaches every page view
//   event emit_to {target, event, payload?} → null; `target` is a window label (or
//         {label}); a label no window has reaches nobody
//   event listen {event} → a listener id; unlisten {event, eventId} → null. Events reach the
//         page's handlers in the page itself; these only check and count what it listens to.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "context/app_settings.hpp"
#include "shell/app_handle.hpp"
#include "shell/core.hpp"

namespace vantrel_iphone_lib::shell::services {

class AppModule : public PluginModule {
 public:
  explicit AppModule(context::AppSettings settings) : settings_(std::move(settings)) {}
  std::string name() const override { return "app"; }
  void call(PluginCall call) override;

 private:
  context::AppSettings settings_;
};

class EventModule : public PluginModule {
 public:
  EventModule(std::weak_ptr<EventEmitter> events, std::vector<std::string> window_labels)
      : events_(std::move(events)), labels_(std::move(window_labels)) {}
  std::string name() const override { return "event"; }
  void call(PluginCall call) override;

  // How many listeners the page has for an event.
  std::size_t listeners(const std::string& event) const;

 private:
  std::weak_ptr<EventEmitter> events_;
  std::vector<std::string> labels_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::string> listening_;
  std::uint64_t next_id_ = 1;
};

}  // namespace vantrel_iphone_lib::shell::services
