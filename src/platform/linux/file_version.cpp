/*
 * Converts file versions between text, the packed record and its 12 stored bytes, and finds that
 * record in an ELF64 file. The reader loads the ELF header, then the whole section header table,
 * and then looks up each section's name in the name table until one matches. Only that first match
 * is judged: a wrong type, size or signature there ends the search with none.
 */
#include "platform/file_version.hpp"

#include <elf.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

namespace vantrel_iphone_lib::platform {

namespace {

std::uint32_t get32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

template <class T>
bool read_at(std::ifstream& in, std::uint64_t offset, T& out) {
  // An offset beyond the file makes the read come up short, so a bad header field ends in false
  // and not in stale data.
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(&out), sizeof(T));
  return static_cast<std::size_t>(in.gcount()) == sizeof(T);
}

}  // namespace

// Each round takes one number and the dot after it. "3.5.60" ends after three rounds with the
// fourth part still 0, "3.5" ends with a count of 2 and gives none, and "3.5.60." starts a fourth
// round at the end of the text and gives none.
std::optional<FixedFileVersion> parse_file_version(std::string_view text) {
  std::array<std::uint16_t, 4> parts{};
  std::size_t count = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (true) {
    // A fifth number is refused here, before it could be written past the array.
    if (count == parts.size() || p == end || *p < '0' || *p > '9') return std::nullopt;
    auto [next, ec] = std::from_chars(p, end, parts[count]);
    // A part such as 70000 does not fit 16 bits and ends here as out of range.
    if (ec != std::errc{}) return std::nullopt;
    ++count;
    p = next;
    if (p == end) break;
    if (*p != '.') return std::nullopt;
    ++p;
  }
  if (count < 3) return std::nullopt;
  return make_file_version(parts[0], parts[1], parts[2], parts[3]);
}

std::string version_text(const FixedFileVersion& v) {
  return fmt::format("{}.{}.{}.{}", v.file_version_ms >> 16, v.file_version_ms & 0xFFFF, v.file_version_ls >> 16,
                     v.file_version_ls & 0xFFFF);
}

std::array<char, 12> file_version_bytes(const FixedFileVersion& v) {
  std::array<char, 12> out{};
  std::uint32_t words[3] = {v.signature, v.file_version_ms, v.file_version_ls};
  // Lowest byte first, the order get32 expects: the signature is stored as BD 04 EF FE.
  for (int w = 0; w < 3; ++w)
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(w * 4 + i)] = static_cast<char>((words[w] >> (8 * i)) & 0xFF);
  return out;
}

std::optional<FixedFileVersion> read_fixed_file_version(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  Elf64_Ehdr header{};
  if (!read_at(in, 0, header)) return std::nullopt;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB)
    return std::nullopt;
  // The upper limit on the count bounds the table allocated below, and the name table's index must
  // lie inside that table.
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 || header.e_shnum > 4096 ||
      header.e_shstrndx >= header.e_shnum)
    return std::nullopt;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (std::size_t i = 0; i < sections.size(); ++i)
    if (!read_at(in, header.e_shoff + i * sizeof(Elf64_Shdr), sections[i])) return std::nullopt;
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  for (const auto& section : sections) {
    // The name and its closing NUL must fit in the rest of the name table. The first test guards
    // the unsigned subtraction in the second, which would otherwise wrap.
    if (section.sh_name >= names.sh_size || names.sh_size - section.sh_name < kFileVersionSection.size() + 1)
      continue;
    std::string name(kFileVersionSection.size() + 1, '\0');
    // An earlier read that met the end of the file leaves the stream failed, and without the clear
    // this one would fetch nothing.
    in.clear();
    in.seekg(static_cast<std::streamoff>(names.sh_offset + section.sh_name));
    in.read(name.data(), static_cast<std::streamsize>(name.size()));
    if (static_cast<std::size_t>(in.gcount()) != name.size()) continue;
    // The NUL must follow directly, or a longer name with the same beginning would match.
    if (std::string_view(name).substr(0, kFileVersionSection.size()) != kFileVersionSection || name.back() != '\0')
      continue;
    // A NOBITS section has a size but no bytes in the file.
    if (section.sh_type == SHT_NOBITS || section.sh_size != sizeof(FixedFileVersion)) return std::nullopt;
    char bytes[12];
    in.clear();
    in.seekg(static_cast<std::streamoff>(section.sh_offset));
    in.read(bytes, sizeof bytes);
    if (in.gcount() != sizeof bytes) return std::nullopt;
    FixedFileVersion out{get32(bytes), get32(bytes + 4), get32(bytes + 8)};
    if (out.signature != kFixedFileInfoSignature) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace vantrel_iphone_lib::platform
