#include "utils/log.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace vantrel_iphone_lib::log {

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = [] {
    auto d = std::make_shared<spdlog::sinks::dist_sink_mt>();
    d->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    return d;
  }();
  spdlog::level::level_enum level = spdlog::level::err;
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
    auto l = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
    l->set_level(r.level);
    it = r.loggers.emplace(std::string(target), std::move(l)).first;
  }
  return *it->second;
}

void add_sink(spdlog::sink_ptr sink) { registry().sinks->add_sink(std::move(sink)); }

void remove_sink(const spdlog::sink_ptr& sink) { registry().sinks->remove_sink(sink); }

void set_filter(std::string_view filter) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = spdlog::level::from_str(std::string(filter));
  for (auto& [name, l] : r.loggers) l->set_level(r.level);
}

}  // namespace vantrel_iphone_lib::log
