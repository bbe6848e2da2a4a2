/*
 * Answers questions about a phone model or an iOS version from constant data and plain parsing,
 * with no state that changes. A screen lookup compares the product type with each row of a fixed
 * table. A version goes through ios_major, whose number version_class sorts into one of three
 * ranges. Unknown or unreadable input gives nullopt instead of a default, so callers must check
 * before using a value.
 */
#include "phone_sim/tables.hpp"

#include <array>
#include <charconv>

namespace phone_sim {

namespace {

struct SizeRow {
  std::string_view type;
  ScreenSize size;
};

// Points and scale are both needed to tell screens apart: 414 × 896 at scale 2 is 828 × 1792
// pixels, at scale 3 it is 1242 × 2688.
constexpr ScreenSize k320x480{320, 480, 2}, k320x568{320, 568, 2}, k375x667{375, 667, 2},
    k414x736{414, 736, 3}, k375x812{375, 812, 3}, k414x896x2{414, 896, 2}, k414x896x3{414, 896, 3},
    k390x844{390, 844, 3}, k428x926{428, 926, 3}, k393x852{393, 852, 3}, k430x932{430, 932, 3},
    k412x892{412, 892, 3}, k447x972{447, 972, 3};

constexpr std::array kSizes = {
    SizeRow{"iPhone3,1", k320x480},   SizeRow{"iPhone3,2", k320x480},   SizeRow{"iPhone3,3", k320x480},
    SizeRow{"iPhone4,1", k320x480},   SizeRow{"iPhone5,1", k320x568},   SizeRow{"iPhone5,2", k320x568},
    SizeRow{"iPhone5,3", k320x568},   SizeRow{"iPhone5,4", k320x568},   SizeRow{"iPhone6,1", k320x568},
    SizeRow{"iPhone6,2", k320x568},   SizeRow{"iPhone8,4", k320x568},   SizeRow{"iPhone7,2", k375x667},
    SizeRow{"iPhone8,1", k375x667},   SizeRow{"iPhone9,1", k375x667},   SizeRow{"iPhone9,3", k375x667},
    SizeRow{"iPhone10,1", k375x667},  SizeRow{"iPhone10,4", k375x667},  SizeRow{"iPhone12,8", k375x667},
    SizeRow{"iPhone14,6", k375x667},  SizeRow{"iPhone7,1", k414x736},   SizeRow{"iPhone8,2", k414x736},
    SizeRow{"iPhone9,2", k414x736},   SizeRow{"iPhone9,4", k414x736},   SizeRow{"iPhone10,2", k414x736},
    SizeRow{"iPhone10,5", k414x736},  SizeRow{"iPhone10,3", k375x812},  SizeRow{"iPhone10,6", k375x812},
    SizeRow{"iPhone11,2", k375x812},  SizeRow{"iPhone12,3", k375x812},  SizeRow{"iPhone14,4", k375x812},
    SizeRow{"iPhone11,8", k414x896x2}, SizeRow{"iPhone12,1", k414x896x2}, SizeRow{"iPhone11,4", k414x896x3},
    SizeRow{"iPhone11,6", k414x896x3}, SizeRow{"iPhone12,5", k414x896x3}, SizeRow{"iPhone13,1", k390x844},
    SizeRow{"iPhone13,2", k390x844},  SizeRow{"iPhone13,3", k390x844},  SizeRow{"iPhone14,5", k390x844},
    SizeRow{"iPhone14,2", k390x844},  SizeRow{"iPhone14,7", k390x844},  SizeRow{"iPhone15,4", k390x844},
    SizeRow{"iPhone16,1", k390x844},  SizeRow{"iPhone16,2", k390x844},  SizeRow{"iPhone13,4", k428x926},
    SizeRow{"iPhone14,3", k428x926},  SizeRow{"iPhone14,8", k428x926},  SizeRow{"iPhone15,5", k428x926},
    SizeRow{"iPhone16,3", k428x926},  SizeRow{"iPhone16,4", k428x926},  SizeRow{"iPhone15,2", k393x852},
    SizeRow{"iPhone15,3", k430x932},  SizeRow{"iPhone16,5", k412x892},  SizeRow{"iPhone16,6", k412x892},
    SizeRow{"iPhone16,7", k447x972},  SizeRow{"iPhone16,8", k447x972},
};

}  // namespace

// The match is exact and case-sensitive, and the first matching row wins, so a second row for the
// same type would have no effect.
std::optional<ScreenSize> screen_size(std::string_view product_type) {
  for (const auto& row : kSizes)
    if (row.type == product_type) return row.size;
  return std::nullopt;
}

std::optional<unsigned> ios_major(std::string_view version) {
  unsigned major = 0;
  auto [p, ec] = std::from_chars(version.data(), version.data() + version.size(), major);
  // The end test must come before *p, since a string_view need not have a readable character after
  // it. "17.2" stops at the dot and gives 17, while "17b", "-1", an empty text and a number too
  // large for unsigned give nothing.
  if (ec != std::errc() || (p != version.data() + version.size() && *p != '.')) return std::nullopt;
  return major;
}

std::optional<unsigned> version_class(std::string_view version) {
  auto major = ios_major(version);
  if (!major) return std::nullopt;
  // "14.8" gives 0, "16.4" gives 1 and "17" gives 2; minor versions play no part.
  return *major < 15 ? 0u : *major < 17 ? 1u : 2u;
}

}  // namespace phone_sim
