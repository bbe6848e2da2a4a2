/*
 * Draws into an RGB buffer in memory and turns that buffer into JPEG or PNG bytes. Text is looked
 * up in a small dot table and painted dot by dot through the rectangle fill, which cuts off
 * whatever falls outside the picture. Both encoders read the same rows of width × 3 bytes, so the
 * buffer must stay free of padding. Fill colours can be derived from an identifier, the same one
 * each time. Calls share no state except one JPEG compressor per thread.
 */
#include "phone_sim/render.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <turbojpeg.h>
#include <zlib.h>

namespace phone_sim {

namespace {

// 3 × 5 glyphs, one text of five rows of three dots each.
struct Glyph {
  char c;
  const char* rows;  // 15 characters, '#' for a dot
};

// Each string needs its full 15 characters, because text reads up to index 14 without a length
// check. '1' reads row by row as ".#.", "##.", ".#.", ".#.", "###".
constexpr std::array kFont = {
    Glyph{'0', "####.##.##.####"},
    Glyph{'1', ".#.##..#..#.###"},
    Glyph{'2', "###..#####..###"},
    Glyph{'3', "###..####..####"},
    Glyph{'4', "#.##.####..#..#"},
    Glyph{'5', "####..###..####"},
    Glyph{'6', "####..####.####"},
    Glyph{'7', "###..#..#..#..#"},
    Glyph{'8', "####.#####.####"},
    Glyph{'9', "####.####..####"},
    Glyph{'A', ".#.#.#####.##.#"},
    Glyph{'B', "##.#.###.#.###."},
    Glyph{'C', "####..#..#..###"},
    Glyph{'D', "##.#.##.##.###."},
    Glyph{'E', "####..####..###"},
    Glyph{'F', "####..####..#.."},
    Glyph{'G', "####..#.##.####"},
    Glyph{'H', "#.##.#####.##.#"},
    Glyph{'I', "###.#..#..#.###"},
    Glyph{'J', "..#..#..##.####"},
    Glyph{'K', "#.##.###.#.##.#"},
    Glyph{'L', "#..#..#..#..###"},
    Glyph{'M', "#.########.##.#"},
    Glyph{'N', "##.#.##.##.##.#"},
    Glyph{'O', ".#.#.##.##.#.#."},
    Glyph{'P', "####.#####..#.."},
    Glyph{'Q', ".#.#.##.###..##"},
    Glyph{'R', "##.#.###.#.##.#"},
    Glyph{'S', "####..###..####"},
    Glyph{'T', "###.#..#..#..#."},
    Glyph{'U', "#.##.##.##.####"},
    Glyph{'V', "#.##.##.##.#.#."},
    Glyph{'W', "#.##.########.#"},
    Glyph{'X', "#.##.#.#.#.##.#"},
    Glyph{'Y', "#.##.#.#..#..#."},
    Glyph{'Z', "###..#.#.#..###"},
    Glyph{'-', "......###......"},
    Glyph{':', "....#.....#...."},
    Glyph{'.', ".............#."},
    Glyph{'/', "..#..#.#.#..#.."},
    Glyph{',', "..........#.#.."},
    Glyph{'(', ".#.#..#..#...#."},
    Glyph{')', ".#...#..#..#.#."},
    Glyph{'_', "............###"},
    Glyph{'+', "....#.###.#...."},
    Glyph{'#', "#.#####.#####.#"},
    Glyph{'x', "...#.#.#.#.#..."},
};

const char* glyph(char c) {
  // Small letters borrow the capitals, except 'x', which has a glyph of its own at the end of the
  // table.
  if (c >= 'a' && c <= 'z' && c != 'x') c = static_cast<char>(c - 'a' + 'A');
  for (const auto& g : kFont)
    if (g.c == c) return g.rows;
  return nullptr;  // drawn as a blank
}

}  // namespace

// A zero size becomes 1, so there is at least one pixel. The buffer size uses the members, not the
// arguments, and relies on width_ and height_ being declared before pixels_. The cast makes the
// product a size_t before it can overflow 32 bits.
Canvas::Canvas(unsigned width, unsigned height, Rgb fill)
    : width_(std::max(1u, width)), height_(std::max(1u, height)),
      pixels_(static_cast<std::size_t>(width_) * height_ * 3) {
  for (std::size_t i = 0; i < pixels_.size(); i += 3) {
    pixels_[i] = fill.r;
    pixels_[i + 1] = fill.g;
    pixels_[i + 2] = fill.b;
  }
}

// Clips to the canvas first: x = -2 with w = 5 paints columns 0 to 2. A zero or negative width or
// height leaves the loops nothing to do.
void Canvas::fill_rect(int x, int y, int w, int h, Rgb colour) {
  int x0 = std::max(0, x), y0 = std::max(0, y);
  int x1 = std::min<int>(static_cast<int>(width_), x + w), y1 = std::min<int>(static_cast<int>(height_), y + h);
  for (int yy = y0; yy < y1; ++yy) {
    auto* row = pixels_.data() + (static_cast<std::size_t>(yy) * width_ + x0) * 3;
    for (int xx = x0; xx < x1; ++xx, row += 3) {
      row[0] = colour.r;
      row[1] = colour.g;
      row[2] = colour.b;
    }
  }
}

void Canvas::text(int x, int y, std::string_view s, int dot, Rgb colour) {
  for (char c : s) {
    if (const char* rows = glyph(c)) {
      for (int r = 0; r < 5; ++r)
        for (int col = 0; col < 3; ++col)
          if (rows[r * 3 + col] == '#') fill_rect(x + col * dot, y + r * dot, dot, dot, colour);
    }
    // Three dots of glyph and one of gap, also after a character without a glyph, which keeps the
    // result in step with text_width. The step is taken per byte, so a two-byte UTF-8 character
    // leaves two blanks.
    x += 4 * dot;
  }
}

// An FNV-1a hash picks the hue, so a key gets the same colour in every run, though two keys may
// share one. With h % 360 = 90 the hue is 1.5 and f is 0.5; case 1 then gives {115, 190, 40}.
Rgb colour_for(std::string_view key) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : key) h = (h ^ c) * 16777619u;
  // A hue from the hash at full saturation, softened so white text stays readable.
  double hue = (h % 360) / 60.0;
  double f = hue - static_cast<int>(hue);
  // Maps 0..1 to 40..190, which always fits a byte.
  auto v = [](double x) { return static_cast<std::uint8_t>(40 + x * 150); };
  switch (static_cast<int>(hue)) {
    case 0: return {v(1), v(f), v(0)};
    case 1: return {v(1 - f), v(1), v(0)};
    case 2: return {v(0), v(1), v(f)};
    case 3: return {v(0), v(1 - f), v(1)};
    case 4: return {v(f), v(0), v(1)};
    default: return {v(1), v(0), v(1 - f)};
  }
}

vantrel_iphone_lib::Result<std::string> encode_jpeg(const Canvas& canvas, int quality) {
  // One compressor per thread: frames of many phones are encoded on the simulator's threads.
  thread_local std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
  // The handle is made once per thread, so if that fails, later calls on the same thread fail here
  // too.
  if (!handle) return vantrel_iphone_lib::fail("JPEG encoder unavailable");
  // Starting from null lets TurboJPEG allocate the output itself; it then has to be released with
  // tjFree on the error path as well as after the copy.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(handle.get(), canvas.pixels().data(), static_cast<int>(canvas.width()), 0,
                       static_cast<int>(canvas.height()), TJPF_RGB, &out, &size, TJSAMP_420,
                       std::clamp(quality, 1, 100), TJFLAG_FASTDCT);
  if (rc != 0) {
    if (out) tjFree(out);
    return vantrel_iphone_lib::fail(std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle.get()));
  }
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return jpeg;
}

namespace {

// Most significant byte first, as PNG wants its numbers: 60 becomes 00 00 00 3C.
void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// The length counts the data alone, while the checksum covers type and data together; that is why
// the two are joined in body first.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

std::string encode_png(const Canvas& canvas) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_u32(ihdr, canvas.width());
  put_u32(ihdr, canvas.height());
  // The explicit length is needed: built from the pointer alone, the string would end at the first
  // zero byte.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, no filter method, no interlace
  put_chunk(out, "IHDR", ihdr);
  // Each row starts with filter type 0 (none).
  std::string raw;
  std::size_t row_bytes = static_cast<std::size_t>(canvas.width()) * 3;
  // One extra byte per row for the filter type: a 60 × 60 picture takes 60 × 181 = 10860 bytes.
  raw.reserve((row_bytes + 1) * canvas.height());
  for (unsigned y = 0; y < canvas.height(); ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(canvas.pixels().data() + y * row_bytes), row_bytes);
  }
  // packed_size goes in as the room available, the worst case for this input, and comes back as
  // the bytes written, to which the string is then cut.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 6);
  packed.resize(packed_size);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", {});
  return out;
}

}  // namespace phone_sim
