#pragma once
// Update archives, written here byte by byte so that tests can have every kind of entry an
// unpacker must cope with, the broken ones included: stored, deflate (8), bzip2 (12) and zstd (93)
// entries, any other method number, the encryption flag, a wrong CRC-32, names of any bytes,
// folders, symbolic links, and executables that carry a version.
//
//   service_sim::ZipEntry entry;
//   entry.name = "a/b.txt";
//   entry.data = "hello";
//   auto bytes = service_sim::write_zip({entry});

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace service_sim {

struct ZipEntry {
  enum class Kind {
    file,
    directory,  // the name should end with "/"
    symlink,    // Unix link attributes; `data` is the link's target
  };
  std::string name;  // the raw bytes stored as the name (NUL, "\", "..", a drive: all allowed)
  std::string data;  // the content before compression
  // 0 stored, 8 deflate, 12 bzip2, 93 zstd. Any other number is written with `data` stored as it is
  // under that method number (an unpacker cannot read it).
  std::uint16_t method = 8;
  bool encrypted = false;  // sets the encryption flag; the content is not really encrypted
  std::optional<std::uint32_t> crc;  // written instead of the right CRC-32
  Kind kind = Kind::file;
  std::uint32_t unix_mode = 0644;  // permission bits of a file (0755 for a program)
};

// A whole ZIP archive: local headers and data, the central directory, its end record.
vantrel_iphone_lib::Result<std::string> write_zip(const std::vector<ZipEntry>& entries);

// A small ELF64 program for x86-64 whose file version is `version` ("3.5.60.0"), in the file
// version section the program's own build writes (platform/file_version.hpp). A text that is no
// version gives a section without the signature. It does not need to run.
std::string make_versioned_elf(std::string_view version);

}  // namespace service_sim
