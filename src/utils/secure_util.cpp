#include "utils/secure_util.hpp"

#include "config/services.hpp"
#include "utils/crypto.hpp"

namespace vantrel_iphone_lib::utils::secure_util {

Result<std::string> encrypt_with_public_key(std::string data) {
  auto key = crypto::RsaKey::parse(config::services::current().account_request_public_key,
                                   crypto::KeyForm::pkcs1_public, "account_request_public_key");
  if (!key) return std::unexpected(key.error());
  std::size_t piece = key->max_plaintext();
  std::string out;
  std::size_t at = 0;
  do {
    auto block = key->encrypt(std::string_view(data).substr(at, piece));
    if (!block) return std::unexpected(block.error());
    out += *block;
    at += piece;
  } while (at < data.size());
  return out;
}

Result<std::string> decrypt_with_private_key(std::string data) {
  auto key = crypto::RsaKey::parse(config::services::current().account_reply_private_key,
                                   crypto::KeyForm::pkcs1_private, "account_reply_private_key");
  if (!key) return std::unexpected(key.error());
  std::size_t piece = key->block_size();
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += piece) {
    auto plain = key->decrypt(std::string_view(data).substr(at, piece));
    if (!plain) return std::unexpected(plain.error());
    out += *plain;
  }
  return out;
}

}  // namespace vantrel_iphone_lib::utils::secure_util
