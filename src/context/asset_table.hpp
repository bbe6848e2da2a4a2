#pragma once
// The page's files compiled into the program, and how a request path finds one of them.
//
//   AssetTable assets(page_assets());
//   auto served = assets.serve("/home");   // → "/index.html", "text/html", its bytes

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/embedded_asset.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::context {

// What answers one request: the key of the asset found, its bytes and their content type.
struct ServedAsset {
  std::string key;
  std::vector<std::uint8_t> bytes;
  std::string content_type;
};

class AssetTable {
 public:
  AssetTable() = default;  // holds nothing
  explicit AssetTable(const EmbeddedAssetSet& set);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Every key, in table order.
  std::vector<std::string_view> keys() const;
  // The script digests of the table, one "'sha256-…'" text per script asset.
  std::vector<std::string_view> script_hashes() const;

  // The entry with exactly this key, or null. Allocates nothing.
  const EmbeddedAsset* find(std::string_view key) const;
  // The decompressed bytes of the entry with exactly this key; a fresh buffer every call.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // Answers the URL path of a request: the asset it resolves to (with the fallbacks to
  // ".html", "/index.html" and the entry document) and its content type. Fails only when not
  // even the entry document is in the table.
  Result<ServedAsset> serve(std::string_view url_path) const;

 private:
  const EmbeddedAsset* assets_ = nullptr;
  std::size_t count_ = 0;
  const char* const* hashes_ = nullptr;
  std::size_t hash_count_ = 0;
};

// The lookup key of a request's URL path: percent escapes decoded (bad UTF-8 becomes U+FFFD),
// "" → "/index.html", one trailing "/" dropped, "\" and "/" both separate components, empty
// and "." components vanish, ".." stays.
std::string asset_key(std::string_view url_path);

// The content type of `content` requested as `path`: a known file signature first (not for
// ".svg"), then the path's extension; anything unknown is "text/html".
std::string content_type_for(std::span<const std::uint8_t> content, std::string_view path);

// Decompresses one brotli stream; fails on a damaged or truncated stream.
Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace vantrel_iphone_lib::context
