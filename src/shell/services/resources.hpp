#pragma once
// Things a page call opens and later calls use by a number: open files of the file-system
// service, readers of a file's lines. "plugin:resources|close {rid}" closes one.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "shell/core.hpp"

namespace vantrel_iphone_lib::shell::services {

struct Resource {
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  std::uint32_t add(std::shared_ptr<Resource> resource);
  // The resource of that number when it is still open and of type T.
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  // True when it was open. The resource ends when the last call using it is done.
  bool close(std::uint32_t rid);

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<Resource>> items_;
  std::uint32_t next_ = 1;
};

class ResourcesModule : public PluginModule {
 public:
  explicit ResourcesModule(std::shared_ptr<ResourceTable> table) : table_(std::move(table)) {}
  std::string name() const override { return "resources"; }
  void call(PluginCall call) override;

 private:
  std::shared_ptr<ResourceTable> table_;
};

}  // namespace vantrel_iphone_lib::shell::services
