/*
 * Keeps the login token in one encrypted file between runs. Writing encrypts under the
 * account-request public key and reading decrypts with the token-cache private key, so the two
 * configured keys must form a pair for a written token to be read back. No token is held in memory
 * here: the functions work out the path anew and go to the file.
 */
#include "secure/service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "config/data_dir.hpp"
#include "config/services.hpp"
#include "platform/process.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"
#include "utils/str_util.hpp"

namespace vantrel_iphone_lib::secure::service {

namespace fs = std::filesystem;
namespace crypto = utils::crypto;

Result<fs::path> token_cache_path() {
  auto dir = config::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return fs::path(*dir) / kTokenCacheFile;
}

Result<std::string> read_token_cache() {
  auto path = token_cache_path();
  if (!path) return std::unexpected(path.error());
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::string();
  std::stringstream bytes;
  bytes << in.rdbuf();
  // An empty file is not caught here: copying nothing sets the fail bit on `bytes`, not on `in`,
  // so the empty text goes on to decryption.
  if (in.bad()) return std::string();
  auto key = crypto::RsaKey::parse(config::services::current().token_cache_private_key,
                                   crypto::KeyForm::pkcs1_private, "token_cache_private_key");
  // A key that does not parse and a block that does not decrypt end up in the same Result, so both
  // are logged below.
  auto plain = key ? key->decrypt(bytes.str()) : Result<std::string>(std::unexpected(key.error()));
  if (!plain) {
    VLOG_ERROR(kLogTarget, "解密token缓存错误: {}", plain.error().message);
    return std::string();
  }
  if (!utils::str_util::is_valid_utf8(*plain)) return std::string();
  return std::move(*plain);
}

Result<void> write_token_cache(std::string_view token) {
  // Key and encryption come before the file is opened, so a bad key or a token that is too long
  // leaves the disk untouched.
  auto key = crypto::RsaKey::parse(config::services::current().account_request_public_key,
                                   crypto::KeyForm::pkcs1_public, "account_request_public_key");
  if (!key) return std::unexpected(key.error());
  auto block = key->encrypt(token);
  if (!block) return std::unexpected(block.error());
  auto path = token_cache_path();
  if (!path) return std::unexpected(path.error());
  fs::path temp = *path;
  temp += ".tmp";
  // O_TRUNC reuses a temporary file left by an interrupted run, and O_NOFOLLOW refuses a symbolic
  // link in its place.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failf("cannot write {}: {}", temp.string(), platform::os_error_text(errno));
  std::string_view rest(*block);
  int error = 0;
  // One write may take only part of the block: after 100 of 256 bytes, `rest` holds the other 156.
  // A write of 0 bytes counts as EIO, so the loop cannot spin.
  while (!rest.empty() && error == 0) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      error = n < 0 ? errno : EIO;
    else
      rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The sync must precede the rename, or a crash could leave the cache's name on incomplete
  // contents. The descriptor is closed in any case, and the first error is the one kept.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path->c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return failf("cannot write {}: {}", path->string(), platform::os_error_text(error));
  }
  return {};
}

Result<void> delete_token_cache() {
  auto path = token_cache_path();
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0) return failf("cannot remove {}: {}", path->string(), platform::os_error_text(errno));
  return {};
}

}  // namespace vantrel_iphone_lib::secure::service
