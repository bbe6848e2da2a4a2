#include "utils/str_util.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace vantrel_iphone_lib::utils {

namespace {

// Decodes the code point at `i` and advances `i`; none for an invalid sequence, after which `i`
// has moved past the bytes that belong to it (at least one).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t extra;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    extra = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  std::size_t k = 1;
  for (; k <= extra; ++k) {
    if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) break;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (k <= extra) {
    i += k;
    return std::nullopt;
  }
  i += extra + 1;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

std::u16string to_wide_string(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) append_utf16(out, next_code_point(text, i).value_or(0xFFFD));
  return out;
}

std::u16string to_wide_null(std::string_view text) {
  std::u16string out = to_wide_string(text);
  out.push_back(u'\0');
  return out;
}

namespace str_util {

std::string_view leak_string(std::string_view text) {
  // Kept reachable from a list that is never freed, so leak checkers see it as intended.
  static std::mutex mutex;
  static auto* kept = new std::deque<std::string>;
  std::lock_guard lock(mutex);
  return kept->emplace_back(text);
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (!next_code_point(text, i)) return false;
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t begin = i;
    if (next_code_point(bytes, i)) {
      out.append(bytes.substr(begin, i - begin));
    } else {
      out.append("\xEF\xBF\xBD");
    }
  }
  return out;
}

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t begin = i;
    auto cp = next_code_point(text, i);
    if (!cp) {
      out.append(text.substr(begin, i - begin));  // not text: left as it came, it breaks no line
      continue;
    }
    switch (*cp) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (*cp < 0x20 || *cp == 0x7F) {
      out += "\\x";
      out += kHex[*cp >> 4];
      out += kHex[*cp & 0xF];
    } else if ((*cp >= 0x80 && *cp <= 0x9F) || *cp == 0x2028 || *cp == 0x2029) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(*cp >> shift) & 0xF];
    } else {
      out.append(text.substr(begin, i - begin));
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // From the front: whole code points while they are white space.
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = next_code_point(text, i);
    if (!c || !is_white_space(*c)) break;
    begin = i;
  }
  // From the back: the end of the last code point that is not white space.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    auto c = next_code_point(text, i);
    if (!c || !is_white_space(*c)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace str_util

}  // namespace vantrel_iphone_lib::utils
