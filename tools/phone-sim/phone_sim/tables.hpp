#pragma once
// What a simulated phone needs to know of real models: screen size in points and scale per
// product type, and the iOS version classes that decide which helper line forms apply.

#include <optional>
#include <string>
#include <string_view>

namespace phone_sim {

struct ScreenSize {
  unsigned width_pt = 0;
  unsigned height_pt = 0;
  unsigned scale = 0;
  unsigned width_px() const { return width_pt * scale; }
  unsigned height_px() const { return height_pt * scale; }
};

// Screen of a product type ("iPhone14,2" → 390 × 844 points at scale 3); nothing when unknown.
std::optional<ScreenSize> screen_size(std::string_view product_type);

// Major iOS version of a text such as "17.2" or "16"; nothing when it does not start with a number.
std::optional<unsigned> ios_major(std::string_view version);

// 0 below iOS 15, 1 for 15 and 16, 2 for 17 and later; nothing for an unreadable version.
std::optional<unsigned> version_class(std::string_view version);

// The bundle identifier of the automation agent's runner app.
inline constexpr std::string_view kAgentRunner = "com.facebook.WebDriverAgentRunner.xctrunner";

}  // namespace phone_sim
