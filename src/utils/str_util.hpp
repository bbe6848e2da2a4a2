#pragma once
// Text helpers: UTF-8 checks and decoding, UTF-16 encoding, and texts that live for ever.

#include <string>
#include <string_view>

namespace vantrel_iphone_lib::utils {

// The text encoded in UTF-16, unit for unit, with nothing added. Invalid UTF-8 sequences become
// U+FFFD. A caller that needs a terminated string ends its text with a NUL itself.
std::u16string to_wide_string(std::string_view text);
// The same, followed by one NUL unit.
std::u16string to_wide_null(std::string_view text);

}  // namespace vantrel_iphone_lib::utils

namespace vantrel_iphone_lib::utils::str_util {

// A copy of the text that is never freed, so it stays valid for the rest of the program.
std::string_view leak_string(std::string_view text);

bool is_valid_utf8(std::string_view text);
// The bytes read as UTF-8, with U+FFFD in place of each invalid sequence.
std::string to_utf8_lossy(std::string_view bytes);

// The text with every control character written out, so that it stays on one line whatever it
// holds: "\n", "\r" and "\t" by name, other C0 controls and DEL as "\xNN", the C1 controls and
// the Unicode line and paragraph separators as "\uNNNN". Nothing else changes (a backslash stays
// as it is: it cannot start a line).
std::string escape_controls(std::string_view text);

// Unicode's White_Space property (tab, line breaks, blanks, U+00A0, U+3000, ...).
bool is_white_space(char32_t c);
// The text without white space at either end. Invalid UTF-8 is never white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace vantrel_iphone_lib::utils::str_util
