/*
 * Builds ZIP archives and a tiny ELF program as byte strings in memory, with every number written
 * through the little-endian put functions. write_zip goes through the entries once, adding each
 * local header and its data to the output while collecting the matching central directory records
 * in a second string, which is appended at the end. make_versioned_elf works out its whole layout
 * first and then writes the pieces in that same order, and its result can serve as the data of an
 * entry. Timestamps are fixed, so the output does not depend on the clock.
 */
#include "service_sim/zip.hpp"

#include "platform/file_version.hpp"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include "utils/str_util.hpp"

namespace service_sim {

using vantrel_iphone_lib::Result;
using vantrel_iphone_lib::fail;
using vantrel_iphone_lib::failf;

namespace {

// Little-endian writers.
void put16(std::string& out, std::uint32_t v) {
  // Only the low 16 bits are written, low byte first: 0x0403 becomes the bytes 03 04.
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

Result<std::string> deflate_raw(std::string_view data) {
  z_stream z{};
  // The negative window size asks for raw deflate without the zlib header and trailer, which is
  // the form ZIP entries hold.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail("deflate");
  // deflateBound gives room for the worst case, so a single call with Z_FINISH can complete the
  // stream; the text is then cut to what was written.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail("deflate did not finish");
  return out;
}

Result<std::string> bzip2(std::string_view data) {
  // Data that does not compress grows a little, hence the extra room: 1000 bytes get a buffer of
  // 1610. length goes in as the capacity and comes back as the size written.
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  auto length = static_cast<unsigned int>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
    return fail("bzip2");
  out.resize(length);
  return out;
}

Result<std::string> zstd(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  auto length = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  // ZSTD_compress returns either a size or an error code in the same number, so it must be tested
  // before it is used as a length.
  if (ZSTD_isError(length)) return fail("zstd");
  out.resize(length);
  return out;
}

// The ZIP version an unpacker needs, times ten: 20 means 2.0. A method number not listed is
// announced with 20 as well.
std::uint16_t version_needed(std::uint16_t method) {
  switch (method) {
    case 0: return 10;
    case 8: return 20;
    case 12: return 46;
    case 93: return 63;
    default: return 20;
  }
}

// DOS time keeps the hour from bit 11 up, the minutes from bit 5 and the seconds halved below
// that.
constexpr std::uint16_t kDosTime = (12 << 11);                      // 12:00:00
// DOS date counts years from 1980 in the bits from 9 up, then the month from bit 5 and the day:
// 46, 1 and 1 here.
constexpr std::uint16_t kDosDate = ((2026 - 1980) << 9) | (1 << 5) | 1;  // 2026-01-01

}  // namespace

Result<std::string> write_zip(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string central;
  for (const auto& e : entries) {
    // Starting from a plain copy covers method 0, folders, links and unknown method numbers, none
    // of which has a case below.
    Result<std::string> stored = e.data;
    // Folders and links are treated as method 0 whatever the entry says, and the method field
    // written later follows the same rule.
    switch (e.kind == ZipEntry::Kind::file ? e.method : std::uint16_t{0}) {
      case 8: stored = deflate_raw(e.data); break;
      case 12: stored = bzip2(e.data); break;
      case 93: stored = zstd(e.data); break;
      default: break;
    }
    if (!stored) return failf("entry {}: {}", e.name, stored.error().message);
    std::uint16_t method = e.kind == ZipEntry::Kind::file ? e.method : 0;
    // The checksum covers the content before compression, since an unpacker compares it with what
    // it has unpacked.
    std::uint32_t crc = e.crc ? *e.crc
                              : static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                                 static_cast<uInt>(e.data.size())));
    std::uint16_t flags = 0;
    if (e.encrypted) flags |= 1;
    // Bit 11 declares the name to be UTF-8. Names that are not valid UTF-8 are written byte for
    // byte without it.
    if (vantrel_iphone_lib::utils::str_util::is_valid_utf8(e.name)) flags |= 0x0800;
    std::uint32_t mode = 0;
    switch (e.kind) {
      // The high octal digits give the file type and the mask keeps the permission bits: 0644
      // becomes 0100644.
      case ZipEntry::Kind::file: mode = 0100000 | (e.unix_mode & 07777); break;
      case ZipEntry::Kind::directory: mode = 040755; break;
      case ZipEntry::Kind::symlink: mode = 0120777; break;
    }
    // Taken before the local header is written, because the central record must point at that
    // header's first byte.
    auto offset = static_cast<std::uint32_t>(out.size());
    auto name_length = static_cast<std::uint32_t>(e.name.size());
    auto stored_size = static_cast<std::uint32_t>(stored->size());
    auto size = static_cast<std::uint32_t>(e.data.size());

    put32(out, 0x04034b50);
    put16(out, version_needed(method));
    put16(out, flags);
    put16(out, method);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    put32(out, stored_size);
    put32(out, size);
    put16(out, name_length);
    put16(out, 0);
    out += e.name;
    out += *stored;

    // The central record repeats the method, checksum and sizes of the local header; both come
    // from the same variables, so they agree.
    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 63);  // made by Unix, so the attributes carry the mode
    put16(central, version_needed(method));
    put16(central, flags);
    put16(central, method);
    put16(central, kDosTime);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, stored_size);
    put32(central, size);
    put16(central, name_length);
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // The Unix mode fills the upper 16 bits and 0x10 is the DOS folder attribute: a file of mode
    // 0100644 gives 0x81A40000, a folder 0x41ED0010.
    put32(central, mode << 16 | (e.kind == ZipEntry::Kind::directory ? 0x10 : 0));
    put32(central, offset);
    central += e.name;
  }
  // Must be read before the directory is appended, as the end record gives the place where the
  // directory starts.
  auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count is written twice, for this disk and for the whole archive, which are the same in a
  // single-disk archive.
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

std::string make_versioned_elf(std::string_view version) {
  namespace platform = vantrel_iphone_lib::platform;
  constexpr std::uint64_t kBase = 0x400000;
  constexpr std::size_t kHeader = 64, kProgramHeader = 56, kSectionHeader = 64;
  // A text that is no version gives a record without the signature: a package whose version
  // cannot be read.
  auto fixed = platform::parse_file_version(version).value_or(platform::FixedFileVersion{0, 0, 0});
  auto bytes = platform::file_version_bytes(fixed);
  const std::string note(bytes.begin(), bytes.end());

  // exit(0): mov eax, 60; xor edi, edi; syscall
  const std::string code("\xb8\x3c\x00\x00\x00\x31\xff\x0f\x05", 9);
  const std::string names = std::string(1, '\0') + std::string(platform::kFileVersionSection) +
                            std::string(1, '\0') + ".shstrtab" + std::string(1, '\0');
  // The table opens with a NUL, so the version section's name starts at 1 and ".shstrtab" follows
  // that name and its NUL. A name of 10 bytes would put it at 12.
  const auto shstrtab_name = static_cast<std::uint32_t>(platform::kFileVersionSection.size() + 2);

  // The offsets are needed in the headers before the pieces exist in the output, so they must
  // follow the order of the appends below: note, code, names, section headers.
  std::size_t note_offset = kHeader + kProgramHeader;
  std::size_t code_offset = note_offset + note.size();
  std::size_t names_offset = code_offset + code.size();
  // Rounds up to a multiple of 8 for the section headers: 203 would become 208.
  std::size_t sections_offset = (names_offset + names.size() + 7) / 8 * 8;
  std::size_t file_size = sections_offset + 3 * kSectionHeader;

  std::string out;
  // The literal is split because "E" is a hexadecimal digit and would otherwise be read as part of
  // the \x7f escape.
  out += std::string("\x7f" "ELF\x02\x01\x01", 7);
  out.append(9, '\0');
  put16(out, 2);   // executable
  put16(out, 62);  // x86-64
  put32(out, 1);
  // The segment maps file offset 0 to kBase, so an address in memory is kBase plus the offset in
  // the file.
  put64(out, kBase + code_offset);
  put64(out, kHeader);
  put64(out, sections_offset);
  put32(out, 0);
  put16(out, kHeader);
  put16(out, kProgramHeader);
  put16(out, 1);
  put16(out, kSectionHeader);
  put16(out, 3);
  put16(out, 2);  // the section names are section 2

  // PT_LOAD: the whole file, readable and executable.
  put32(out, 1);
  put32(out, 5);
  put64(out, 0);
  put64(out, kBase);
  put64(out, kBase);
  put64(out, file_size);
  put64(out, file_size);
  put64(out, 0x1000);

  out += note;
  out += code;
  out += names;
  // Fills the gap left by the rounding, so that the section headers start exactly at the offset
  // given in the ELF header.
  out.resize(sections_offset, '\0');

  auto section = [&](std::uint32_t name, std::uint32_t type, std::uint64_t flags, std::uint64_t address,
                     std::uint64_t offset, std::uint64_t size, std::uint64_t align) {
    put32(out, name);
    put32(out, type);
    put64(out, flags);
    put64(out, address);
    put64(out, offset);
    put64(out, size);
    put32(out, 0);
    put32(out, 0);
    put64(out, align);
    put64(out, 0);
  };
  // ELF reserves section 0 as an all-zero entry, so the real sections count from 1.
  section(0, 0, 0, 0, 0, 0, 0);
  section(1, 1, 2, kBase + note_offset, note_offset, note.size(), 4);  // SHT_PROGBITS, SHF_ALLOC
  section(shstrtab_name, 3, 0, 0, names_offset, names.size(), 1);                 // SHT_STRTAB
  return out;
}

}  // namespace service_sim
