#include "updater/names.hpp"

#include <algorithm>
#include <array>
#include <fstream>

namespace updater {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string image_name(std::string_view program_name) { return std::string(program_name); }

bool same_image(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool looks_executable(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  std::string ext = file.extension().string();
  std::ranges::transform(ext, ext.begin(), ascii_lower);
  if (ext == ".exe") return true;

  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  constexpr auto any_exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if ((status.permissions() & any_exec) != fs::perms::none) return true;

  std::ifstream in(file, std::ios::binary);
  std::array<char, 4> magic{};
  return in.read(magic.data(), magic.size()) && magic == std::array<char, 4>{'\x7f', 'E', 'L', 'F'};
}

}  // namespace updater
