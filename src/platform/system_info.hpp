#pragma once
// What the system says about the machine and the user: board and processor identity, the
// user's locale and the computer's name.

#include <optional>
#include <string>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::platform {

// The main board's serial number as the firmware gives it (/sys/class/dmi/id/board_serial), taken
// as it comes but for the line break the kernel adds. None when the machine has no such entry;
// an error when it exists but cannot be read (it is readable by root only).
Result<std::optional<std::string>> board_serial();

// The processor's identity as 16 upper-case hexadecimal digits: the feature flags and the
// signature (family, model, stepping) that the processor reports, in that order. None on a
// processor that has no such report.
Result<std::optional<std::string>> processor_id();

// The user's locale as a language tag ("zh-CN"), from LC_ALL, LC_MESSAGES or LANG; the empty
// text when none is set or it is "C" or "POSIX".
std::string user_locale_name();

// The computer's name (host name); the empty text when it cannot be read.
std::string computer_name();

}  // namespace vantrel_iphone_lib::platform
