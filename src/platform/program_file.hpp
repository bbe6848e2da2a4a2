#pragma once
// Whether a file is a program: something the system or a desktop would run. Such files are the
// program's own executables, the updater and the device helper, and anything that could stand in
// for them.
//
//   if (platform::is_program_file(path)) ...refuse to replace it...

#include <filesystem>
#include <string_view>

namespace vantrel_iphone_lib::platform {

// A Windows-style ".exe" name in any letter case.
bool has_program_name(std::string_view file_name);
// The first bytes of an ELF image.
bool starts_as_program(std::string_view head);
// A regular file with an execute permission bit, an ELF image or an ".exe" name. `fd` is open on
// the file (for reading, or O_PATH for the bits alone: its head is then read through /proc).
bool is_program_file(int fd, std::string_view file_name);
// The same for a path; a last link is not followed (a link is no program itself).
bool is_program_file(const std::filesystem::path& file);

}  // namespace vantrel_iphone_lib::platform
