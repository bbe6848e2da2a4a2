#pragma once
// What every service module of the shell shares: reading a guarded call's arguments, answering
// it (texts that are not valid UTF-8 never make an answer fail), and the "unsupported" answer
// of granted commands that have no meaning on this system.
//
//   auto path = services::text_arg(call, "path");          // or the argument rejection text
//   if (!path) return services::reject(call, path.error());
//   services::resolve(call, nlohmann::ordered_json(true));

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/core.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::shell::services {

using Json = nlohmann::ordered_json;

// "plugin:<module>|<command>" of the call.
std::string call_key(const PluginCall& call);

// The argument under `key`: nullptr when absent or null.
const nlohmann::json* find_arg(const PluginCall& call, std::string_view key);
// A required text argument (the dispatcher's argument rejection text on failure).
Result<std::string> text_arg(const PluginCall& call, std::string_view key);
// An optional text argument: nothing when absent or null, an error when of another type.
Result<std::optional<std::string>> optional_text_arg(const PluginCall& call, std::string_view key);
// A member of an options object: its value, `fallback` when absent or null, an error naming
// `key` when it is not a boolean.
Result<bool> bool_member(const PluginCall& call, const nlohmann::json* object,
                         std::string_view member, bool fallback, std::string_view key = "options");
// The argument rejection text for `key` with a reason.
std::string invalid_arg(const PluginCall& call, std::string_view key, std::string_view reason);

// Answers. Texts that are not valid UTF-8 are answered with U+FFFD in place of bad bytes.
void resolve(PluginCall& call, const Json& value);
void resolve_null(PluginCall& call);
void reject(PluginCall& call, std::string_view message);
void reject(PluginCall& call, const Error& error);

// "unsupported: plugin:<module>|<command> <why>". For granted commands this system cannot
// carry out in a meaningful way.
std::string unsupported_text(std::string_view key, std::string_view why);
void reject_unsupported(PluginCall& call, std::string_view why);

// A module that has no command this program supports: every granted call of it is answered
// with the "unsupported" error and the reason.
class UnsupportedModule : public PluginModule {
 public:
  UnsupportedModule(std::string name, std::string why) : name_(std::move(name)), why_(std::move(why)) {}
  std::string name() const override { return name_; }
  void call(PluginCall call) override { reject_unsupported(call, why_); }

 private:
  std::string name_;
  std::string why_;
};

}  // namespace vantrel_iphone_lib::shell::services
