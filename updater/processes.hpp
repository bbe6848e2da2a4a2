#pragma once
// Looking up and ending the programs of an installation. A process is only ever considered when
// the executable it runs lies inside the installation folder, and the updater's own process is
// never one of them: a program of the same name elsewhere on the machine is left alone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updater/system.hpp"

namespace updater {

// Whether `path` lies below `folder` (compared part by part, after lexical normalisation).
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Whether a process runs the program with the given image name from inside the installation
// folder and is not the updater itself.
bool is_installation_process(const ProcessInfo& process, std::string_view image,
                             const std::filesystem::path& install_dir, std::uint32_t self_pid);

// The PID of the first process of the program, or nothing when none runs. Fails only when the
// process list cannot be read.
Result<std::optional<std::uint32_t>> is_running(System& sys, const std::filesystem::path& install_dir,
                                                std::string_view program_name);

// Ends every process of the program (not only `pid`) and reports what happened to each. The
// report contains "成功" when at least one was ended or none was left; it never fails.
std::string try_kill(System& sys, const std::filesystem::path& install_dir,
                     std::string_view program_name, std::uint32_t pid);

}  // namespace updater
