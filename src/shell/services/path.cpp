#include "shell/services/path.hpp"

#include <system_error>

#include <fmt/format.h>

#include "shell/services/common.hpp"

namespace vantrel_iphone_lib::shell::services {

namespace fs = std::filesystem;

namespace {

std::string text_of(const fs::path& p) {
  fs::path n = normal_path(p);
  return n.empty() ? "." : n.string();
}

Result<std::vector<std::string>> parts_arg(const PluginCall& call) {
  const auto* parts = find_arg(call, "paths");
  if (!parts || !parts->is_array())
    return fail(invalid_arg(call, "paths", "expected a list of texts"));
  std::vector<std::string> out;
  for (const auto& p : *parts) {
    if (!p.is_string()) return fail(invalid_arg(call, "paths", "expected a list of texts"));
    out.push_back(p.get<std::string>());
  }
  return out;
}

fs::path joined(const fs::path& start, const std::vector<std::string>& parts) {
  fs::path out = start;
  for (const auto& p : parts)
    if (!p.empty()) out /= p;
  return out;
}

}  // namespace

void PathModule::call(PluginCall call) {
  const std::string& command = call.command;

  if (command == "resolve_directory") {
    auto name = text_arg(call, "directory");
    if (!name) return reject(call, name.error());
    auto sub = optional_text_arg(call, "path");
    if (!sub) return reject(call, sub.error());
    auto dir = base_dir_from_name(*name);
    if (!dir) return reject(call, fmt::format("unknown base folder {}", *name));
    auto base = folders_.base(*dir);
    if (!base) return reject(call, fmt::format("no {} folder on this system: {}", *name, base.error().message));
    fs::path out = *base;
    if (*sub && !(*sub)->empty()) out /= **sub;
    return resolve(call, Json(text_of(out)));
  }

  if (command == "join" || command == "resolve") {
    auto parts = parts_arg(call);
    if (!parts) return reject(call, parts.error());
    fs::path start;
    if (command == "resolve") {
      std::error_code ec;
      start = fs::current_path(ec);
      if (ec) return reject(call, fmt::format("the working folder is not known: {}", ec.message()));
    }
    return resolve(call, Json(text_of(joined(start, *parts))));
  }

  auto path = text_arg(call, "path");
  if (!path) return reject(call, path.error());
  const fs::path p(*path);

  if (command == "normalize") return resolve(call, Json(text_of(p)));
  if (command == "is_absolute") return resolve(call, Json(p.is_absolute()));
  if (command == "dirname") {
    fs::path n = normal_path(p);
    if (n == n.root_path() && !n.empty()) return resolve(call, Json(n.string()));
    fs::path parent = n.parent_path();
    return resolve(call, Json(parent.empty() ? "." : parent.string()));
  }
  if (command == "basename") {
    auto ext = optional_text_arg(call, "ext");
    if (!ext) return reject(call, ext.error());
    std::string name = normal_path(p).filename().string();
    if (name == "." || name == "..") name.clear();
    if (*ext && !(*ext)->empty() && name.size() > (*ext)->size() && name.ends_with(**ext))
      name.resize(name.size() - (*ext)->size());
    return resolve(call, Json(name));
  }
  if (command == "extname") {
    std::string ext = normal_path(p).extension().string();
    return resolve(call, Json(ext.empty() ? ext : ext.substr(1)));
  }

  reject(call, not_found(call.invoke.command));
}

}  // namespace vantrel_iphone_lib::shell::services
