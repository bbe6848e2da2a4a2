#pragma once
// The per-user registry: named keys holding typed values, kept in one small file in the user's
// configuration folder ($XDG_CONFIG_HOME, or ~/.config: vantrel_iphone/registry.json, mode 0600).
// Writers on several threads or processes are serialised by a file lock; a write replaces the
// file whole, so a reader never sees half of one.
//
//   auto opened = platform::RegistryKey::open_or_create("Software\\vantrel");
//   opened->key.write("DiskSerial", platform::RegistryValue{std::string(uuid)});

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::platform {

struct ExpandString {
  std::string text;
  bool operator==(const ExpandString&) const = default;
};
struct MultiString {
  std::vector<std::string> texts;
  bool operator==(const MultiString&) const = default;
};
// REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ and REG_DWORD.
using RegistryValue = std::variant<std::string, ExpandString, MultiString, std::uint32_t>;

enum class Disposition { created, opened };

class RegistryKey {
 public:
  struct Opened;
  // Opens the key under the current user, creating it when missing.
  static Result<Opened> open_or_create(std::string path);
  // The file that holds the registry.
  static Result<std::filesystem::path> file();

  const std::string& path() const { return path_; }
  // The value; an error when it is missing or the file cannot be read.
  Result<RegistryValue> read(const std::string& name) const;
  Result<void> write(const std::string& name, const RegistryValue& value) const;

 private:
  explicit RegistryKey(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

struct RegistryKey::Opened {
  RegistryKey key;
  Disposition disposition;
};

}  // namespace vantrel_iphone_lib::platform
