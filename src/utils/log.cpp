#include "utils/log.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace vantrel_iphone_lib::log {

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

spdlog::logger& logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(std::string(target));
  if (it == r.loggers.end()) {
    auto l = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    l->set_level(spdlog::level::err);
    it = r.loggers.emplace(std::string(target), std::move(l)).first;
  }
  return *it->second;
}

}  // namespace vantrel_iphone_lib::log
