#pragma once
// The cryptographic pieces of the service requests, on OpenSSL 3: MD5, base64, hexadecimal text,
// and RSA with PKCS#1 v1.5 padding on keys given as PEM text.
//
//   auto key = crypto::RsaKey::parse(pem, crypto::KeyForm::pkcs1_public, "account_request_public_key");
//   auto block = key->encrypt(bytes);   // one block: at most key->max_plaintext() bytes in
//
// Error texts never hold key material: a key is named by the caller's name for it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::utils::crypto {

// The MD5 digest of the bytes as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);

// Two lower-case digits per byte.
std::string hex_encode(std::string_view bytes);
// Digits of either case, two per byte. Fails for an odd count ("odd number of hexadecimal
// digits") or another character ("invalid hexadecimal character 'g' at position 3").
Result<std::string> hex_decode(std::string_view text);

// Standard alphabet ("+", "/") with "=" padding.
std::string base64_encode(std::string_view bytes);
// Only the canonical form is taken: standard alphabet, the length a multiple of four, "="
// padding exactly where the encoder writes it, and unused bits of the last digit zero.
Result<std::string> base64_decode(std::string_view text);

// The PEM forms the services' keys come in, each recognised by its label.
enum class KeyForm {
  pkcs1_public,   // "RSA PUBLIC KEY"
  pkcs1_private,  // "RSA PRIVATE KEY"
  pkcs8_private,  // "PRIVATE KEY"
};

class RsaKey {
 public:
  // Reads an RSA key of the given form; `name` is how errors call it. An empty text is "not set".
  static Result<RsaKey> parse(std::string_view pem, KeyForm form, std::string_view name);

  RsaKey(RsaKey&&) noexcept;
  RsaKey& operator=(RsaKey&&) noexcept;
  ~RsaKey();

  // The key's size in bytes: the length of one ciphertext block (256 for 2048 bits).
  std::size_t block_size() const;
  // The most plaintext one block carries with PKCS#1 v1.5 padding (block size - 11).
  std::size_t max_plaintext() const { return block_size() - 11; }

  // One block, random padding from the system's cryptographic source. Any key form can encrypt.
  Result<std::string> encrypt(std::string_view plaintext) const;
  // One block of exactly block_size() bytes; a private key only. A wrong length, another key or
  // bad padding fails ("RSA decryption failed: ..."), never gives made-up bytes.
  Result<std::string> decrypt(std::string_view block) const;

  struct Impl;

 private:
  explicit RsaKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel_iphone_lib::utils::crypto
