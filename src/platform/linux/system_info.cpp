/*
 * Reads facts about the machine and the user's settings: board serial, processor signature, locale
 * and host name. The first two return an empty optional where the system has no such value, and
 * the board serial keeps that apart from a failed read. The last two return an empty string
 * instead.
 */
#include "platform/system_info.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <fmt/format.h>

#include "platform/process.hpp"

namespace vantrel_iphone_lib::platform {

namespace {

constexpr const char* kBoardSerial = "/sys/class/dmi/id/board_serial";

}  // namespace

Result<std::optional<std::string>> board_serial() {
  std::ifstream in(kBoardSerial, std::ios::binary);
  if (!in) {
    int e = errno;
    // A system without this entry has no serial to give; other failures, such as missing
    // permission, are reported.
    if (e == ENOENT || e == ENOTDIR) return std::optional<std::string>{};
    return fail(os_error_text(e));
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string serial = text.str();
  if (serial.ends_with('\n')) serial.pop_back();
  return std::optional<std::string>{std::move(serial)};
}

Result<std::optional<std::string>> processor_id() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return std::optional<std::string>{};
  // EDX comes first, then EAX, eight digits each: EDX 0xBFEBFBFF and EAX 0x000906EA give
  // BFEBFBFF000906EA.
  return std::optional<std::string>{fmt::format("{:08X}{:08X}", edx, eax)};
#else
  return std::optional<std::string>{};
#endif
}

// The first variable that is set and not empty wins. de_DE.UTF-8 becomes de-DE, while C.UTF-8 is
// cut to C and gives an empty string.
std::string user_locale_name() {
  const char* value = nullptr;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      value = v;
      break;
    }
  }
  if (!value) return {};
  std::string locale(value);
  // language[_territory][.codeset][@modifier]
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  for (char& c : locale)
    if (c == '_') c = '-';
  return locale;
}

std::string computer_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so the name is terminated even if it is cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace vantrel_iphone_lib::platform
