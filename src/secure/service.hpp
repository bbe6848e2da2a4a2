#pragma once
// The token cache: the signed-in state of the program, one file `user.data` in the data directory
// holding the login token as ONE RSA block (PKCS#1 v1.5) under the account-request public key.
// Every part of the program takes the token its requests carry from here.
//
//   auto token = secure::service::read_token_cache();   // "" when nobody is signed in
//   secure::service::write_token_cache(token);          // whole or not at all

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::secure::service {

inline constexpr std::string_view kLogTarget = "vantrel_iphone_lib::secure::service";
inline constexpr const char* kTokenCacheFile = "user.data";

// The cache's path in the data directory; an error when the directory cannot be had.
Result<std::filesystem::path> token_cache_path();

// The cached token; the empty text when there is no cache, it cannot be read or it is not UTF-8.
// A cache that does not decrypt as one block under the token-cache key (or without the key) is
// logged at error level ("解密token缓存错误: ") and gives the empty text. An error only when the
// data directory cannot be had.
Result<std::string> read_token_cache();

// The token's UTF-8 bytes encrypted as one block (at most 245 bytes) and written to a temporary
// file of mode 0600 beside the cache, synced and renamed over it: a failure part-way leaves the
// cache as it was.
Result<void> write_token_cache(std::string_view token);

// Deletes the cache; an error when the directory cannot be had or the file cannot be removed
// (a missing file included).
Result<void> delete_token_cache();

}  // namespace vantrel_iphone_lib::secure::service
