#include "shell/services/resources.hpp"

#include <fmt/format.h>

#include "app/command_args.hpp"
#include "shell/services/common.hpp"

namespace vantrel_iphone_lib::shell::services {

std::uint32_t ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  std::uint32_t rid = next_++;
  items_.emplace(rid, std::move(resource));
  return rid;
}

bool ResourceTable::close(std::uint32_t rid) {
  std::shared_ptr<Resource> closing;  // ends outside the lock
  std::lock_guard lock(mutex_);
  auto it = items_.find(rid);
  if (it == items_.end()) return false;
  closing = std::move(it->second);
  items_.erase(it);
  return true;
}

void ResourcesModule::call(PluginCall call) {
  if (call.command != "close") return reject(call, not_found(call.invoke.command));
  auto rid = app::read_arg<std::uint32_t>(call.invoke, "rid");
  if (!rid) return reject(call, rid.error());
  if (!table_->close(*rid)) return reject(call, fmt::format("resource id {} is invalid", *rid));
  resolve_null(call);
}

}  // namespace vantrel_iphone_lib::shell::services
