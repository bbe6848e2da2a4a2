/*
 * Supplies the start-up settings and draws the icon they carry. app_settings keeps its record's
 * defaults and fills in just the icon, which product_icon computes pixel by pixel, using the
 * coverage of rounded shapes as blend weights over a vertical gradient.
 */
#include "context/app_settings.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace vantrel_iphone_lib::context {

namespace {

// Coverage of pixel (x, y) by a rounded rectangle, sampled 4×4 for smooth edges.
double rounded_rect_coverage(int x, int y, double left, double top, double right, double bottom,
                             double radius) {
  int inside = 0;
  for (int sy = 0; sy < 4; ++sy)
    for (int sx = 0; sx < 4; ++sx) {
      double px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
      if (px < left || px > right || py < top || py > bottom) continue;
      // Clamping to the rectangle shrunk by the radius gives the nearest core point; a sample
      // farther from it than the radius lies in a cut-off corner. This needs left + radius <=
      // right - radius, and likewise vertically. With left = 11.5, pixel x = 11 has two of its
      // four sample columns inside, so away from the corners it gets 8 / 16 = 0.5.
      double cx = std::clamp(px, left + radius, right - radius);
      double cy = std::clamp(py, top + radius, bottom - radius);
      if ((px - cx) * (px - cx) + (py - cy) * (py - cy) <= radius * radius) ++inside;
    }
  return inside / 16.0;
}

}  // namespace

std::string Version::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

Icon product_icon() {
  // A blue tile with a white phone on it: drawn here so the program carries no image file.
  constexpr int kSize = 32;
  Icon icon{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4)};
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      double tile = rounded_rect_coverage(x, y, 1, 1, 31, 31, 7);
      double body = rounded_rect_coverage(x, y, 10, 5, 22, 27, 2.5);
      double screen = rounded_rect_coverage(x, y, 11.5, 8, 20.5, 22.5, 0.5);
      double button = rounded_rect_coverage(x, y, 14.5, 23.5, 17.5, 26, 1.2);
      double t = static_cast<double>(y) / kSize;
      double r = 59 - 30 * t, g = 130 - 52 * t, b = 246 - 30 * t;  // #3B82F6 → #1D4ED8
      auto mix = [](double a, double b, double k) { return a + (b - a) * k; };
      // The screen lies within the body, so the difference is never negative and leaves the frame
      // around it.
      double white = std::max(body - screen, button);
      r = mix(r, 255, white), g = mix(g, 255, white), b = mix(b, 255, white);
      r = mix(r, 30, screen), g = mix(g, 41, screen), b = mix(b, 59, screen);
      std::uint8_t* px = &icon.rgba[(y * kSize + x) * 4];
      px[0] = static_cast<std::uint8_t>(std::lround(r));
      px[1] = static_cast<std::uint8_t>(std::lround(g));
      px[2] = static_cast<std::uint8_t>(std::lround(b));
      // Coverage of the tile goes into alpha alone; the colours are not premultiplied.
      px[3] = static_cast<std::uint8_t>(std::lround(255 * tile));
    }
  return icon;
}

AppSettings app_settings() {
  AppSettings s;
  s.default_icon = product_icon();
  return s;
}

}  // namespace vantrel_iphone_lib::context
