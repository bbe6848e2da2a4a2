#pragma once
// Pictures of a simulated screen: an RGB canvas with a tiny block font, JPEG frames for the
// MJPEG stream (libturbojpeg) and PNG files for screenshots (zlib).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace phone_sim {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

class Canvas {
 public:
  Canvas(unsigned width, unsigned height, Rgb fill);
  unsigned width() const { return width_; }
  unsigned height() const { return height_; }
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }  // RGB, row by row

  void fill_rect(int x, int y, int w, int h, Rgb colour);
  // Text in a 3 × 5 block font, each font dot `dot` pixels wide; letters are drawn in capitals.
  void text(int x, int y, std::string_view s, int dot, Rgb colour);
  static int text_width(std::string_view s, int dot) { return static_cast<int>(s.size()) * 4 * dot; }

 private:
  unsigned width_, height_;
  std::vector<std::uint8_t> pixels_;
};

// A colour of its own for each identifier, bright enough to tell phones apart on a wall.
Rgb colour_for(std::string_view key);

// JPEG of the canvas at `quality` (1..100), 4:2:0.
vantrel_iphone_lib::Result<std::string> encode_jpeg(const Canvas& canvas, int quality);

// PNG of the canvas (8-bit RGB).
std::string encode_png(const Canvas& canvas);

}  // namespace phone_sim
