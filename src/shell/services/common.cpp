/*
 * Helpers that read a plugin call's arguments and write its answer. Readers return a value or a
 * ready rejection text and never answer the call themselves; the caller passes that text to
 * reject(). The answering helpers hand finished JSON text to the reply, which ignores all but the
 * first.
 */
#include "shell/services/common.hpp"

#include <fmt/format.h>

#include "app/command_args.hpp"

namespace vantrel_iphone_lib::shell::services {

std::string call_key(const PluginCall& call) {
  return "plugin:" + call.module + "|" + call.command;
}

const nlohmann::json* find_arg(const PluginCall& call, std::string_view key) {
  const auto& args = call.invoke.arguments();
  // The pointer returned below points into the call's own arguments, so it must not outlive them.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::string> text_arg(const PluginCall& call, std::string_view key) {
  return app::read_arg<std::string>(call.invoke, key);
}

Result<std::optional<std::string>> optional_text_arg(const PluginCall& call, std::string_view key) {
  return app::read_arg<std::optional<std::string>>(call.invoke, key);
}

Result<bool> bool_member(const PluginCall& call, const nlohmann::json* object,
                         std::string_view member, bool fallback, std::string_view key) {
  // A missing or non-object options value gives the fallback, but a present member must be a real
  // boolean: 1 or "true" is an error. The text names the argument `key` and mentions the member in
  // the reason.
  if (!object || !object->is_object()) return fallback;
  auto it = object->find(member);
  if (it == object->end() || it->is_null()) return fallback;
  if (!it->is_boolean())
    return fail(invalid_arg(call, key, fmt::format("`{}` must be true or false", member)));
  return it->get<bool>();
}

std::string invalid_arg(const PluginCall& call, std::string_view key, std::string_view reason) {
  return app::invalid_args_text(key, call.invoke.command, reason);
}

void resolve(PluginCall& call, const Json& value) {
  // By default dump throws on bytes that are not UTF-8; the replace handler avoids that, which is
  // why the raw form of the reply is used here and in reject().
  call.invoke.reply.resolve_raw(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void resolve_null(PluginCall& call) { call.invoke.reply.resolve_raw("null"); }

void reject(PluginCall& call, std::string_view message) {
  call.invoke.reply.reject_raw(
      Json(std::string(message)).dump(-1, ' ', false, Json::error_handler_t::replace));
}

void reject(PluginCall& call, const Error& error) { reject(call, error.message); }

std::string unsupported_text(std::string_view key, std::string_view why) {
  return fmt::format("unsupported: {} {}", key, why);
}

void reject_unsupported(PluginCall& call, std::string_view why) {
  reject(call, unsupported_text(call_key(call), why));
}

}  // namespace vantrel_iphone_lib::shell::services
