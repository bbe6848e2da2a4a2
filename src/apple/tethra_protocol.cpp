/*
 * Turns command words and fields into one line for the helper, and reply bytes back into text,
 * records or an error, with no state kept between calls. A reply goes through interpret_reply
 * first, which takes off the four-byte tag and checks the UTF-8; the text it answers then suits
 * the parsers, which cut it into lines or fields and copy the trimmed pieces into records. A
 * version text takes a separate path: padded, read as a semantic version, then compared with two
 * releases to pick a class.
 */
#include "apple/tethra_protocol.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantrel_iphone_lib::apple::tethra {

// ordered_json writes members in the order they are first assigned, so the order of these
// statements is the order of the output.
nlohmann::ordered_json to_json(const AppInfo& app) {
  nlohmann::ordered_json j;
  j["bundle_id"] = app.bundle_id;
  j["app_name"] = app.app_name;
  j["icon"] = app.icon;
  j["version"] = app.version;
  return j;
}

nlohmann::ordered_json to_json(const DeviceEntry& entry) {
  nlohmann::ordered_json j;
  j["udid"] = entry.udid;
  j["name"] = entry.name;
  j["detail"] = entry.detail;
  j["version"] = entry.version;
  j["product_type"] = entry.product_type;
  return j;
}

bool is_long_line(std::string_view line) {
  static constexpr std::string_view kLong[] = {
      words::app_install, words::app_install_tunnel, words::file_pull,
      words::file_push,   words::image_import_exist, words::screenshot_save,
      words::screenshot_save_tunnel,
  };
  // The ", " after the words tells a command from a longer one with the same start: "APP,
  // INSTALL_TUNNEL, u, p" starts with "APP, INSTALL" but has "_T" next, so it matches through its
  // own entry only. The size test comes first so that two characters exist to compare; words
  // without any field are not long.
  return std::any_of(std::begin(kLong), std::end(kLong), [&](std::string_view w) {
    return line.size() > w.size() + 1 && line.starts_with(w) && line.substr(w.size(), 2) == ", ";
  });
}

namespace {

// A template so that both build_line overloads share one set of checks. Only the fields are
// checked; the words go in unexamined.
template <class Fields>
Result<std::string> build(std::string_view words, const Fields& fields) {
  std::string line(words);
  std::size_t i = 0;
  const std::size_t n = std::size(fields);
  for (const auto& f : fields) {
    std::string_view field(f);
    // The explicit length 3 keeps the NUL in the search set; without it the literal would end
    // there and NUL would pass.
    if (field.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      return failf("tethra line field holds CR, LF or NUL: {}", words);
    // Fields {"u", "a, b"} pass, since everything after the last expected separator can be the
    // final field; {"a, b", "u"} are refused.
    if (i + 1 < n && field.find(", ") != std::string_view::npos)
      return failf("tethra line field holds \", \" but is not the last field: {}", words);
    line += ", ";
    line += field;
    ++i;
  }
  line += '\n';
  return line;
}

// Where the first invalid UTF-8 sequence starts, or none when the text is valid.
struct Utf8Fault {
  std::size_t valid_up_to;
  std::optional<std::size_t> length;  // bytes of the bad sequence; none when the text just ends
};

// Walks the text one sequence at a time: the lead byte gives the number of continuation bytes and
// narrows the range of the second byte where needed.
std::optional<Utf8Fault> find_utf8_fault(std::string_view s) {
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = b(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII; they end in
    // the one-byte fault below, as do stray continuation bytes and F5 to FF.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // Below A0 the three-byte form would be overlong. For four bytes, F0 needs 90 or more for
      // the same reason, and F4 stops at 8F, the end of Unicode at U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return Utf8Fault{i, 1};
    }
    for (std::size_t k = 1; k <= need; ++k) {
      // Must precede the read of b(i + k), which would otherwise run past the end. E2 82 at the
      // end of the text is incomplete, while E2 82 41 is a bad sequence of k = 2 bytes, the 41 not
      // counted.
      if (i + k >= s.size()) return Utf8Fault{i, std::nullopt};
      unsigned char x = b(i + k);
      unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (x < min || x > max) return Utf8Fault{i, k};
    }
    i += need + 1;
  }
  return std::nullopt;
}

Result<std::string> decode_utf8(std::string_view bytes) {
  if (auto fault = find_utf8_fault(bytes)) {
    if (fault->length)
      return failf("invalid utf-8 sequence of {} bytes from index {}", *fault->length,
                   fault->valid_up_to);
    return failf("incomplete utf-8 byte sequence from index {}", fault->valid_up_to);
  }
  return std::string(bytes);
}

// A fixed ASCII set; std::isspace would depend on the locale and is undefined for negative char
// values, which UTF-8 bytes can be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits at the first `max_parts - 1` separators; the last part keeps the rest.
std::vector<std::string_view> split_n(std::string_view text, char sep, std::size_t max_parts) {
  // The parts are views into the text, which must outlive them. An empty text still gives one
  // empty part, and npos as max_parts splits at every separator.
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max_parts) {
    auto at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

// A semantic version (Semantic Versioning 2.0.0), as far as precedence against a release needs it.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  bool pre_release = false;
};

// Takes the digits off the front of `rest`, so the caller goes on at the character behind them; on
// failure `rest` stays as it was. "0" is accepted, "07" is not.
Result<std::uint64_t> read_number(std::string_view& rest, std::string_view what) {
  std::size_t len = 0;
  while (len < rest.size() && rest[len] >= '0' && rest[len] <= '9') ++len;
  if (len == 0) {
    if (rest.empty()) return failf("unexpected end of input while parsing {} version number", what);
    return failf("unexpected character '{}' while parsing {} version number", rest[0], what);
  }
  if (len > 1 && rest[0] == '0') return failf("invalid leading zero in {} version number", what);
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + len, value);
  // The length holds digits only, so the one possible failure is a value beyond 64 bits, such as
  // 18446744073709551616.
  if (ec != std::errc{}) return failf("value of {} version number exceeds u64::MAX", what);
  rest.remove_prefix(len);
  return value;
}

// With numeric_rules an all-digit identifier may not start with 0: "rc.01" fails as a pre-release
// but passes as build metadata, and "0a" passes as both.
Result<void> read_identifiers(std::string_view text, std::string_view what, bool numeric_rules) {
  if (text.empty()) return failf("empty identifier segment in {}", what);
  for (auto id : split_n(text, '.', std::string_view::npos)) {
    if (id.empty()) return failf("empty identifier segment in {}", what);
    bool numeric = true;
    for (char c : id) {
      bool digit = c >= '0' && c <= '9';
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!digit && !alpha) return failf("unexpected character '{}' in {}", c, what);
      numeric = numeric && digit;
    }
    if (numeric_rules && numeric && id.size() > 1 && id[0] == '0')
      return failf("invalid leading zero in {} identifier", what);
  }
  return {};
}

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  if (rest.empty()) return fail("empty string, expected a semver version");
  auto major = read_number(rest, "major");
  if (!major) return std::unexpected(major.error());
  v.major = *major;
  // Shares `rest` by reference with read_number, so the calls must alternate strictly: number,
  // dot, number, dot, number.
  auto dot = [&](std::string_view after) -> Result<void> {
    if (rest.empty()) return failf("unexpected end of input while parsing {} version number", after);
    if (rest[0] != '.') return failf("unexpected character '{}' after {} version number", rest[0], after);
    rest.remove_prefix(1);
    return {};
  };
  if (auto d = dot("major"); !d) return std::unexpected(d.error());
  auto minor = read_number(rest, "minor");
  if (!minor) return std::unexpected(minor.error());
  v.minor = *minor;
  if (auto d = dot("minor"); !d) return std::unexpected(d.error());
  auto patch = read_number(rest, "patch");
  if (!patch) return std::unexpected(patch.error());
  v.patch = *patch;
  if (rest.empty()) return v;
  if (rest[0] != '-' && rest[0] != '+')
    return failf("unexpected character '{}' after patch version number", rest[0]);
  std::string_view pre, build;
  if (rest[0] == '-') {
    rest.remove_prefix(1);
    // The "+" is looked for before the identifiers are checked, as it is not allowed in them:
    // "-rc.1+b-7" gives "rc.1" and leaves "+b-7". Without a "+", substr takes everything.
    auto plus = rest.find('+');
    pre = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus);
    if (auto ok = read_identifiers(pre, "pre-release", true); !ok) return std::unexpected(ok.error());
    v.pre_release = true;
  }
  if (!rest.empty()) {  // starts with '+'
    build = rest.substr(1);
    if (auto ok = read_identifiers(build, "build metadata", false); !ok)
      return std::unexpected(ok.error());
  }
  return v;
}

// Whether v comes before the release major.0.0 by semantic-version precedence.
bool before_release(const SemVer& v, std::uint64_t major) {
  if (v.major != major) return v.major < major;
  // A later minor or patch outranks the release even with a pre-release mark: 15.1.0-beta is not
  // before 15.0.0.
  if (v.minor != 0 || v.patch != 0) return false;
  return v.pre_release;  // 15.0.0-beta comes before 15.0.0
}

}  // namespace

Result<std::string> build_line(std::string_view words, std::initializer_list<std::string_view> fields) {
  return build(words, fields);
}

Result<std::string> build_line(std::string_view words, const std::vector<std::string>& fields) {
  return build(words, fields);
}

Result<std::string> interpret_reply(std::string_view reply) {
  // Guards the cuts at 4 below. A reply of exactly "OKAY" also answers the empty text.
  if (reply.size() < 4) return std::string();
  std::string_view tag = reply.substr(0, 4);
  std::string_view text = reply.substr(4);
  if (tag == "FAIL") {
    // The failure text is decoded too, so a FAIL with invalid UTF-8 still fails, but with the
    // decoder's message instead of the helper's.
    auto decoded = decode_utf8(text);
    if (!decoded) return std::unexpected(decoded.error());
    return fail(std::move(*decoded));
  }
  if (tag == "OKAY" || tag == "STAT" || tag == "DATA" || tag == "LIST") return decode_utf8(text);
  return std::string();
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto at = text.find('\n');
    std::string_view line = text.substr(0, at);
    // A "\r" is dropped only in front of a "\n": "a\r\nb\r" gives "a" and "b\r".
    if (at != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return lines;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

Result<DeviceEntry> parse_device_entry(std::string_view text) {
  text = trim(text);
  if (text.empty()) return fail("device list is empty");
  auto parts = split_n(text, ';', 5);
  if (parts.size() < 5) return fail("device list is wrong format");
  // Filled by position, so the parts must keep the order of DeviceEntry's members. Only the number
  // of fields is checked: ";;;;" gives five empty strings.
  return DeviceEntry{std::string(trim(parts[0])), std::string(trim(parts[1])),
                     std::string(trim(parts[2])), std::string(trim(parts[3])),
                     std::string(trim(parts[4]))};
}

Result<std::vector<DeviceEntry>> parse_device_list(std::string_view text) {
  std::vector<DeviceEntry> entries;
  // An empty text has no lines and gives an empty list, but a blank line between entries fails the
  // list with "device list is empty".
  for (const auto& line : split_lines(text)) {
    auto entry = parse_device_entry(line);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<AppInfo> parse_app_line(std::string_view line) {
  line = trim(line);
  if (line.empty()) return std::nullopt;
  auto parts = split_n(line, ',', 3);
  if (parts.size() < 3) return std::nullopt;
  // The empty string holds the place of `icon`, the third member, so that the third field lands in
  // `version`.
  return AppInfo{std::string(trim(parts[0])), std::string(trim(parts[1])), std::string(),
                 std::string(trim(parts[2]))};
}

Result<std::uint8_t> version_class_of(std::string_view version) {
  std::string padded(version);
  auto dots = std::count(padded.begin(), padded.end(), '.');
  if (dots == 0) padded += ".0.0";
  else if (dots == 1) padded += ".0";
  auto parsed = parse_semver(padded);
  if (!parsed) return std::unexpected(parsed.error());
  // The lower limit must be tested first. 16.7.10 is not before 15.0.0 but is before 17.0.0, so 1;
  // 17.0.0-beta also gives 1, as it precedes its release.
  if (before_release(*parsed, 15)) return std::uint8_t{0};
  if (before_release(*parsed, 17)) return std::uint8_t{1};
  return std::uint8_t{2};
}

std::string uuid_to_string(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Dashes go in front of bytes 4, 6, 8 and 10, that is after 8, 12, 16 and 20 digits; with 32
    // digits this makes the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[uuid[i] >> 4];
    out += kHex[uuid[i] & 0x0F];
  }
  return out;
}

}  // namespace vantrel_iphone_lib::apple::tethra
