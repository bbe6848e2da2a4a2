#pragma once
// Whether a program is running, for a simulator that lives as long as the program it serves. The
// program may have started itself again through pkexec (then it runs as another user, and its
// executable link cannot be read): a process counts when its executable or its command's first
// word is the program's path.

#include <string>

namespace service_sim {

bool program_runs(const std::string& absolute_path);

}  // namespace service_sim
