/*
 * Converts bytes to hex, base64 or an MD5 digest in hex, and encrypts or decrypts single blocks
 * with an RSA key read from PEM text. The text decoders are strict: input that doesn't fit the
 * format gives an error instead of a partial result. RsaKey::parse checks the key's form and notes
 * whether it has a private half; encrypt and decrypt then make their own OpenSSL context for each
 * call. OpenSSL's error queue outlives a call, so it is emptied where an old entry could pass for
 * the reason of a later failure.
 */
#include "utils/crypto.hpp"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <array>

#include <fmt/format.h>

namespace vantrel_iphone_lib::utils::crypto {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The alphabet's order gives the values: A-Z are 0 to 25, a-z 26 to 51, digits 52 to 61. '=' gives
// -1, so the caller has to take padding off first.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The reason of the last OpenSSL error, and the error queue emptied.
std::string openssl_reason(std::string_view fallback) {
  // ERR_get_error takes the oldest queued entry, so anything left over from earlier work would be
  // reported instead; the queue is emptied for the next caller.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : std::string(fallback);
}

std::string_view label_of(KeyForm form) {
  switch (form) {
    case KeyForm::pkcs1_public: return "RSA PUBLIC KEY";
    case KeyForm::pkcs1_private: return "RSA PRIVATE KEY";
    case KeyForm::pkcs8_private: return "PRIVATE KEY";
  }
  return "";
}

std::string_view form_text(KeyForm form) {
  switch (form) {
    case KeyForm::pkcs1_public: return "a PKCS#1 RSA public key";
    case KeyForm::pkcs1_private: return "a PKCS#1 RSA private key";
    case KeyForm::pkcs8_private: return "a PKCS#8 RSA private key";
  }
  return "";
}

// The label of the first PEM block ("RSA PRIVATE KEY"), empty when there is none.
std::string_view pem_label(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  auto at = pem.find(kBegin);
  if (at == std::string_view::npos) return {};
  auto rest = pem.substr(at + kBegin.size());
  auto end = rest.find("-----");
  // A header line without its closing dashes counts as no label.
  return end == std::string_view::npos ? std::string_view() : rest.substr(0, end);
}

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

}  // namespace

std::string md5_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
  // An MD5 digest is 16 bytes, so the result has 32 lowercase digits; the rest of the larger
  // buffer is left out.
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would shift to a negative table index. The byte
  // 0xAF gives "af".
  for (unsigned char b : bytes) {
    out.push_back(kHexLower[b >> 4]);
    out.push_back(kHexLower[b & 15]);
  }
  return out;
}

Result<std::string> hex_decode(std::string_view text) {
  // Characters are checked before the length, so "abz" reports 'z' at position 2 and not an odd
  // digit count. After this loop hex_value can't return -1 below.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (hex_value(text[i]) < 0) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      // Printable ASCII is quoted as it is; other bytes are shown as hex so that the message stays
      // readable.
      if (c >= 0x20 && c < 0x7f) return failf("invalid hexadecimal character '{}' at position {}", text[i], i);
      return failf("invalid hexadecimal character 0x{:02x} at position {}", c, i);
    }
  if (text.size() % 2) return fail("odd number of hexadecimal digits");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<char>(hex_value(text[i]) * 16 + hex_value(text[i + 1])));
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E,
    // giving 19, 22, 5, 46 and so "TWFu". The top index needs no mask, as nothing lies above bit
    // 23.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], kBase64[v & 63]};
  }
  std::size_t left = bytes.size() - i;
  if (left == 1) {
    // One byte fills two characters, the second padded with four zero bits: "M" gives "TQ==".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], '=', '='};
  } else if (left == 2) {
    // Two bytes fill three characters, the third padded with two zero bits: "Ma" gives "TWE=".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], '='};
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4) return fail("the base64 text's length is not a multiple of four");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::size_t padding = 0;
    // Counts 0 to 2 trailing '=' in the final group. An '=' anywhere else, as in "TQ=x", is not
    // counted and fails below as an invalid character.
    if (last) padding = (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=');
    int v[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < 4 - padding; ++k) {
      v[k] = base64_value(text[i + k]);
      if (v[k] < 0) return failf("invalid base64 character at position {}", i + k);
    }
    // Padded places stay 0. "TWE=" gives 0x4D6100 and yields "Ma"; "TWF=" gives 0x4D6140, whose
    // leftover 0x40 makes the canonical check refuse it.
    unsigned bits = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<char>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 255));
    if (padding < 1) out.push_back(static_cast<char>(bits & 255));
    // Canonical only: the bits the padding leaves unused must be zero.
    if ((padding == 1 && (bits & 0xff)) || (padding == 2 && (bits & 0xffff)))
      return fail("the base64 text is not in canonical form");
  }
  return out;
}

struct RsaKey::Impl {
  EVP_PKEY* key = nullptr;
  bool has_private = false;
  // EVP_PKEY_free accepts null, so a failed parse can drop an Impl that never got a key.
  ~Impl() { EVP_PKEY_free(key); }
};

RsaKey::RsaKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from key has no Impl, and its other methods dereference it, so it may only be destroyed
// or assigned to. These members are defaulted here because Impl is complete at this point.
RsaKey::RsaKey(RsaKey&&) noexcept = default;
RsaKey& RsaKey::operator=(RsaKey&&) noexcept = default;
RsaKey::~RsaKey() = default;

Result<RsaKey> RsaKey::parse(std::string_view pem, KeyForm form, std::string_view name) {
  if (pem.empty()) return failf("the key {} is not set", name);
  // The label must match exactly, so a PKCS#8 private key is refused where PKCS#1 is asked for,
  // even if OpenSSL could read it.
  if (pem_label(pem) != label_of(form)) return failf("the key {} is not {} in PEM form", name, form_text(form));
  auto impl = std::make_unique<Impl>();
  int selection = form == KeyForm::pkcs1_public ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR;
  // For RSA, "type-specific" names the PKCS#1 layout and "PrivateKeyInfo" the unencrypted PKCS#8
  // one.
  const char* structure = form == KeyForm::pkcs8_private ? "PrivateKeyInfo" : "type-specific";
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&impl->key, "PEM", structure, "RSA", selection, nullptr, nullptr);
  bool ok = false;
  if (ctx) {
    // The decoder advances the pointer and reduces the length, so it works on local copies.
    auto data = reinterpret_cast<const unsigned char*>(pem.data());
    std::size_t length = pem.size();
    ok = OSSL_DECODER_from_data(ctx, &data, &length) == 1 && impl->key;
    OSSL_DECODER_CTX_free(ctx);
  }
  // Failed decoding attempts leave entries behind, which openssl_reason would later report for an
  // unrelated failure.
  ERR_clear_error();
  // PKCS#1 v1.5 padding takes at least 11 bytes of a block, so a smaller key could not carry even
  // one byte. The !ok test comes first because the key may be null.
  if (!ok || EVP_PKEY_get_size(impl->key) < 12) return failf("the key {} is not {} in PEM form", name, form_text(form));
  impl->has_private = form != KeyForm::pkcs1_public;
  return RsaKey(std::move(impl));
}

// The modulus length in bytes: 256 for a 2048-bit key.
std::size_t RsaKey::block_size() const { return static_cast<std::size_t>(EVP_PKEY_get_size(impl_->key)); }

Result<std::string> RsaKey::encrypt(std::string_view plaintext) const {
  if (plaintext.size() > max_plaintext())
    return failf("RSA encryption failed: {} bytes do not fit in one block of {}", plaintext.size(), block_size());
  PkeyCtx ctx(EVP_PKEY_CTX_new(impl_->key, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return failf("RSA encryption failed: {}", openssl_reason("no context"));
  std::string out(block_size(), '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t length = out.size();
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                       reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size()) <= 0)
    return failf("RSA encryption failed: {}", openssl_reason("encryption error"));
  out.resize(length);
  return out;
}

Result<std::string> RsaKey::decrypt(std::string_view block) const {
  if (!impl_->has_private) return fail("RSA decryption failed: not a private key");
  // Exactly one block is taken; longer data is not split here.
  if (block.size() != block_size())
    return failf("RSA decryption failed: a block of {} bytes, not {}", block.size(), block_size());
  PkeyCtx ctx(EVP_PKEY_CTX_new(impl_->key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return failf("RSA decryption failed: {}", openssl_reason("no context"));
  // OpenSSL 3.2 and later answer bad padding with random bytes unless this is turned off; a
  // reply decrypted with another key must fail, not turn into noise. Older versions lack it.
  EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0");
  // A version that doesn't know the option queues an error for it, and openssl_reason would give
  // that as the cause of a failed decryption.
  ERR_clear_error();
  std::string out(block_size(), '\0');
  std::size_t length = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                       reinterpret_cast<const unsigned char*>(block.data()), block.size()) <= 0)
    return failf("RSA decryption failed: {}", openssl_reason("decryption error"));
  // The plaintext is shorter than the block, so the unused tail is cut off.
  out.resize(length);
  return out;
}

}  // namespace vantrel_iphone_lib::utils::crypto
