/*
 * Compares program names without regard to ASCII letter case and leaves the test for a program
 * file to the platform layer.
 */
#include "updater/names.hpp"

#include <algorithm>

#include "platform/program_file.hpp"

namespace updater {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string image_name(std::string_view program_name) { return std::string(program_name); }

bool same_image(std::string_view a, std::string_view b) {
  // Names of different length are unequal; bytes outside A-Z compare exactly.
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool looks_executable(const std::filesystem::path& file) {
  return vantrel_iphone_lib::platform::is_program_file(file);
}

}  // namespace updater
