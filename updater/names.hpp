#pragma once
// The fixed names of the updater's world: the client's executables, the folders it works in and
// its log file, and how a program's file name maps to the name the process list shows.

#include <filesystem>
#include <string>
#include <string_view>

namespace updater {

// Target of every log line the updater writes.
inline constexpr std::string_view kLogTarget = "updater";
// The log file, in the working directory, rewritten at every run.
inline constexpr std::string_view kLogFileName = "iphone_updater.log";
// The folder in the user's profile folder into which the main program unpacks an update.
inline constexpr std::string_view kUpdateFolderName = ".iphoneUpdateFiles";
// The folder of the installation that holds the updater itself.
inline constexpr std::string_view kToolsFolderName = "tools";

// The main program's executable under its current name and under its earlier name. Linux
// executables carry no extension: these are the names that are "vantrel_iphone.exe" and
// "mirrova_iphone.exe" on Windows.
inline constexpr std::string_view kClientExe = "vantrel_iphone";
inline constexpr std::string_view kOemClientExe = "mirrova_iphone";

// The image name under which the process list shows a program given by its file name. On
// Windows that is the name with ".exe"; Linux executables have no extension, so the name is
// taken as it is. Image names are compared without regard to ASCII letter case.
std::string image_name(std::string_view program_name);
bool same_image(std::string_view a, std::string_view b);

// Whether a regular file counts as a program that may be running: a Windows-style ".exe" in any
// letter case, a file with an execute permission bit, or an ELF image (an unpacked update need
// not carry permission bits).
bool looks_executable(const std::filesystem::path& file);

}  // namespace updater
