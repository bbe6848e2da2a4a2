#pragma once
// The records a generated asset table is made of. Kept free of any include so that the
// generated sources compile fast; see cmake/EmbedAssets.cmake for how a table is made.

#include <cstddef>

namespace vantrel_iphone_lib::context {

// One file of a page: its key ("/assets/index.js") and its bytes as one brotli stream.
struct EmbeddedAsset {
  const char* path;
  std::size_t path_size;
  const unsigned char* data;
  std::size_t size;
};

// A whole generated table. Assets are sorted by key (bytewise), so lookups need no hashing and
// allocate nothing. `script_hashes` holds one content-security source text per script asset
// ("'sha256-…'"), in the order of the assets.
struct EmbeddedAssetSet {
  const EmbeddedAsset* assets;
  std::size_t count;
  const char* const* script_hashes;
  std::size_t script_hash_count;
};

}  // namespace vantrel_iphone_lib::context
