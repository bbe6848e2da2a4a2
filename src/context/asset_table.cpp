/*
 * Finds, unpacks and labels the page files held in the program. A request enters at serve, which
 * turns its URL path into a key with asset_key and tries that key and its fallbacks through get.
 * get locates the entry by binary search and decompresses it, and content_type_for then judges the
 * unpacked bytes and the key that was found. The table only points into the arrays it was given,
 * so those must outlive it and stay sorted by key.
 */
#include "context/asset_table.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <brotli/decode.h>

#include "utils/log.hpp"

namespace vantrel_iphone_lib::context {

namespace {

constexpr std::string_view kLog = "vantrel_iphone_lib::context::assets";
constexpr std::string_view kEntry = "/index.html";

std::string_view path_of(const EmbeddedAsset& a) { return {a.path, a.path_size}; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // An escape needs two hex digits after it: "%41" becomes 4 * 16 + 1 = 65, "A", while "%zz" or
    // a "%" near the end is copied as it stands. Decoded text is not scanned again, so "%2541"
    // ends as "%41".
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Replaces every maximal ill-formed subsequence with U+FFFD, as UTF-8 decoders do.
std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // The allowed range of the second byte; later ones take 0x80 to 0xBF. The tighter limits keep
    // out overlong forms (after E0 and F0), surrogates (after ED) and values above U+10FFFF (after
    // F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // j ends as the number of bytes accepted, the lead included. For E2 82 41 the loop stops at j
    // = 2, so one replacement stands for E2 82 and decoding resumes at 41, which is kept as "A".
    std::size_t j = 1;
    for (; j <= need; ++j) {
      if (i + j >= n) break;
      unsigned char b = s[i + j];
      if (j == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    }
    if (j == need + 1) {
      out.append(in.substr(i, need + 1));
      i += need + 1;
    } else {
      out += kReplacement;
      i += j;
    }
  }
  return out;
}

bool starts_with_bytes(std::span<const std::uint8_t> content, std::string_view magic,
                       std::size_t offset = 0) {
  // The size test comes first so that memcmp never reads past the content.
  return content.size() >= offset + magic.size() &&
         std::memcmp(content.data() + offset, magic.data(), magic.size()) == 0;
}

bool looks_like_html(std::span<const std::uint8_t> content) {
  static constexpr std::array<std::string_view, 17> kTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  std::size_t i = 0;
  while (i < content.size() && std::isspace(content[i])) ++i;
  auto rest = content.subspan(i);
  for (auto tag : kTags) {
    // A tag must be followed by one more byte, hence <= and not <.
    if (rest.size() <= tag.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k)
      same = std::toupper(rest[k]) == static_cast<unsigned char>(tag[k]);
    // Failing one tag does not end the search: "<body>" matches "<B" but is followed by "o", and
    // is found later as "<BODY".
    if (!same) continue;
    unsigned char next = rest[tag.size()];
    if (next == ' ' || next == '>' || next == '\t' || next == '\n' || next == '\r') return true;
  }
  return false;
}

// The type a file signature gives, or "" when none is recognised.
std::string_view type_from_signature(std::span<const std::uint8_t> c) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of each signature; some hold zero bytes, where a plain C
  // string would end.
  if (starts_with_bytes(c, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (starts_with_bytes(c, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with_bytes(c, "GIF87a"sv) || starts_with_bytes(c, "GIF89a"sv)) return "image/gif";
  // RIFF is a shared container, so the form name at byte 8 decides between image and sound.
  if (starts_with_bytes(c, "RIFF"sv) && starts_with_bytes(c, "WEBP"sv, 8)) return "image/webp";
  if (starts_with_bytes(c, "RIFF"sv) && starts_with_bytes(c, "WAVE"sv, 8)) return "audio/x-wav";
  if (starts_with_bytes(c, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts_with_bytes(c, "\x00\x01\x00\x00\x00"sv) || starts_with_bytes(c, "OTTO"sv))
    return "application/font-sfnt";
  if (starts_with_bytes(c, "wOFF"sv) || starts_with_bytes(c, "wOF2"sv))
    return "application/font-woff";
  if (starts_with_bytes(c, "%PDF-"sv)) return "application/pdf";
  // Written as two literals because "a" would otherwise be read as another digit of the hex
  // escape.
  if (starts_with_bytes(c, "\x00" "asm"sv)) return "application/wasm";
  // The first four bytes hold the box size, so the name starts at byte 4.
  if (starts_with_bytes(c, "ftyp"sv, 4)) return "video/mp4";
  if (starts_with_bytes(c, "OggS"sv)) return "audio/ogg";
  if (starts_with_bytes(c, "ID3"sv)) return "audio/mpeg";
  if (looks_like_html(c)) return "text/html";
  return {};
}

std::string_view type_from_extension(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  std::string_view ext = path.substr(dot + 1);
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr std::array<Kind, 16> kKinds = {{
      {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"css", "text/css"},
      {"less", "text/css"}, {"sass", "text/css"}, {"styl", "text/css"},
      {"html", "text/html"}, {"svg", "image/svg+xml"}, {"ico", "image/vnd.microsoft.icon"},
      {"json", "application/json"}, {"jsonld", "application/ld+json"}, {"csv", "text/csv"},
      {"txt", "text/plain"}, {"rtf", "application/rtf"}, {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
  }};
  // The comparison is case-sensitive.
  for (const auto& k : kKinds)
    if (k.ext == ext) return k.type;
  return "text/html";
}

}  // namespace

// Copies pointers and counts only, not the assets.
AssetTable::AssetTable(const EmbeddedAssetSet& set)
    : assets_(set.assets),
      count_(set.count),
      hashes_(set.script_hashes),
      hash_count_(set.script_hash_count) {}

std::vector<std::string_view> AssetTable::keys() const {
  std::vector<std::string_view> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(path_of(assets_[i]));
  return out;
}

std::vector<std::string_view> AssetTable::script_hashes() const {
  // Each view's length is measured here, so the texts must be null-terminated. A default table
  // yields an empty list.
  return {hashes_, hashes_ + hash_count_};
}

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  const EmbeddedAsset* end = assets_ + count_;
  // lower_bound gives the first key not less than the wanted one, which may be a different key or
  // the end; both are ruled out before the entry is returned.
  const EmbeddedAsset* it = std::lower_bound(
      assets_, end, key, [](const EmbeddedAsset& a, std::string_view k) { return path_of(a) < k; });
  return it != end && path_of(*it) == key ? it : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  const EmbeddedAsset* asset = find(key);
  if (!asset) return std::nullopt;
  auto bytes = brotli_decompress({asset->data, asset->size});
  if (!bytes) {
    VLOG_ERROR(kLog, "asset {} cannot be decompressed: {}", key, bytes.error());
    return std::nullopt;
  }
  return std::move(*bytes);
}

Result<ServedAsset> AssetTable::serve(std::string_view url_path) const {
  std::string key = asset_key(url_path);
  // For "/home" these are "/home", "/home.html", "/home/index.html" and "/index.html". The last
  // lets paths that name no file still open the page. An entry that cannot be decompressed is
  // passed over like a missing one.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", std::string(kEntry)};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    if (i > 0) VLOG_DEBUG(kLog, "asset {} not found, trying {}", url_path, candidates[i]);
    if (auto bytes = get(candidates[i])) {
      ServedAsset served;
      // The type comes from the key that was found, not from the requested path, and must be
      // worked out before the bytes are moved away.
      served.content_type = content_type_for(*bytes, candidates[i]);
      served.key = candidates[i];
      served.bytes = std::move(*bytes);
      return served;
    }
  }
  VLOG_ERROR(kLog, "asset not found: {}", url_path);
  return failf("asset not found: {}", url_path);
}

std::string asset_key(std::string_view url_path) {
  if (url_path.starts_with('/')) url_path.remove_prefix(1);
  // Decoding precedes splitting, so an escaped slash also separates: "a%2Fb" gives "/a/b".
  std::string path = utf8_lossy(percent_decode(url_path));
  if (path.empty()) path = "index.html";
  else if (path.ends_with('/')) path.pop_back();

  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  // Nothing is left when every component vanished, as for "/./".
  return key.empty() ? "/" : key;
}

std::string content_type_for(std::span<const std::uint8_t> content, std::string_view path) {
  // An SVG may open with a comment, which the HTML test would take for a web page.
  if (!path.ends_with(".svg")) {
    std::string_view by_signature = type_from_signature(content);
    if (!by_signature.empty() && by_signature != "text/plain") return std::string(by_signature);
  }
  return std::string(type_from_extension(path));
}

Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return fail("brotli decoder cannot be created");
  std::vector<std::uint8_t> out;
  // The floor of 16 keeps the buffer from starting at zero, which doubling could never enlarge.
  out.resize(std::max<std::size_t>(compressed.size(), 16));
  std::size_t avail_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::size_t produced = 0;
  BrotliDecoderResult result;
  for (;;) {
    // Both are recomputed each round because resize may move the buffer. With 100 bytes in and 350
    // out, it grows 100, 200, 400 and is cut to 350 at the end.
    std::size_t avail_out = out.size() - produced;
    std::uint8_t* next_out = out.data() + produced;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    produced = out.size() - avail_out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  BrotliDecoderDestroyInstance(state);
  // All the input was given at once, so a request for more means truncation; bytes left over after
  // the stream are an error too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0)
    return fail("damaged or truncated brotli stream");
  out.resize(produced);
  return out;
}

}  // namespace vantrel_iphone_lib::context
