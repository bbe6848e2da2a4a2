#pragma once
// What the program holds of the running shell to reach the page: the event emitter. The event
// store keeps one of these once the main window's setup hands it over.

#include <memory>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::shell {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Delivers the event `name` with `payload_json` (a JSON text) to every page view. Fails for
  // a name the shell does not accept (only letters, digits, "-", "/", ":" and "_").
  virtual Result<> emit(std::string_view name, std::string payload_json) = 0;
};

using AppHandle = std::shared_ptr<EventEmitter>;

// True when the shell accepts `name` as an event name.
bool is_valid_event_name(std::string_view name);

}  // namespace vantrel_iphone_lib::shell
