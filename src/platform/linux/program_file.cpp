/*
 * Decides whether a file counts as a program, from an open descriptor or from a path. An .exe
 * ending settles it first, then an execute bit on a regular file, then the ELF magic at its start.
 * The path form opens the file and hands the descriptor to the other form, or falls back on the
 * mode bits when it cannot open it.
 */
#include "platform/program_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace vantrel_iphone_lib::platform {

namespace {

// The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
// escape.
constexpr std::string_view kElfMagic{"\x7f" "ELF", 4};

bool same_ascii_any_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool head_is_elf(int fd) {
  char head[4];
  ssize_t n;
  do {
    // pread leaves the caller's file offset alone. A file shorter than four bytes fails the size
    // test below.
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof head) && starts_as_program(std::string_view(head, sizeof head));
}

}  // namespace

bool has_program_name(std::string_view file_name) {
  return file_name.size() >= 4 && same_ascii_any_case(file_name.substr(file_name.size() - 4), ".exe");
}

bool starts_as_program(std::string_view head) { return head.starts_with(kElfMagic); }

bool is_program_file(int fd, std::string_view file_name) {
  // The name decides before any fstat, so even a folder called a.exe counts.
  if (has_program_name(file_name)) return true;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
  if (head_is_elf(fd)) return true;
  // A descriptor opened with O_PATH cannot be read: read the file it names instead.
  int readable = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (readable < 0) return false;
  bool elf = head_is_elf(readable);
  ::close(readable);
  return elf;
}

bool is_program_file(const std::filesystem::path& file) {
  if (has_program_name(file.filename().string())) return true;
  // A symbolic link fails to open here, and O_NONBLOCK keeps a FIFO from holding up the call.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Without read access the bits still tell.
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH));
  }
  bool program = is_program_file(fd, file.filename().string());
  ::close(fd);
  return program;
}

}  // namespace vantrel_iphone_lib::platform
