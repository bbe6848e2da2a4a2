#pragma once
// The file version of an executable. Windows keeps it in a version resource; Linux executables
// have none, so ours carry the same fixed record in an ELF section of its own: signature
// 0xFEEF04BD, then FileVersionMS (major << 16 | minor) and FileVersionLS (patch << 16 | build),
// three little-endian 32-bit words. The program's build puts it there, service-sim writes it into
// the executables of its update packages, and the update check reads it back from the package
// without running anything.
//
//   auto fixed = platform::read_fixed_file_version(path);   // none: no section, or a foreign one
//   platform::version_text(*fixed)                           // "3.5.60.0"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel_iphone_lib::platform {

inline constexpr std::string_view kFileVersionSection = ".vantrel.file_version";
inline constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;

struct FixedFileVersion {
  std::uint32_t signature = kFixedFileInfoSignature;
  std::uint32_t file_version_ms = 0;
  std::uint32_t file_version_ls = 0;
};
static_assert(sizeof(FixedFileVersion) == 12);

constexpr FixedFileVersion make_file_version(std::uint16_t major, std::uint16_t minor, std::uint16_t patch,
                                             std::uint16_t build) {
  return {kFixedFileInfoSignature, (std::uint32_t{major} << 16) | minor, (std::uint32_t{patch} << 16) | build};
}

// "3.5.60.0" or "3.5.60" (build 0): the four parts in decimal, each 0-65535; none otherwise.
std::optional<FixedFileVersion> parse_file_version(std::string_view text);
// The four parts in decimal joined by ".".
std::string version_text(const FixedFileVersion& version);
// The record as the section holds it (12 bytes, little-endian).
std::array<char, 12> file_version_bytes(const FixedFileVersion& version);

// The record of an ELF64 little-endian file's version section, read from its section headers.
// None when the file cannot be read, is not such an ELF file, has no such section, or the
// section is not 12 bytes carrying the signature.
std::optional<FixedFileVersion> read_fixed_file_version(const std::filesystem::path& file);

}  // namespace vantrel_iphone_lib::platform
