/*
 * Makes the keys, certificates and random constants of a run with OpenSSL and writes them out as
 * the program's TOML settings. Material::generate first has issue_certificate build an authority
 * and a server certificate, then makes three independent RSA pairs and two random texts.
 * settings_toml only formats what it is given, so the material and the service addresses must
 * exist before it is called, and write_private_file puts a finished text on disk. Failures travel
 * up as Result errors, and OpenSSL objects that outlive one helper are held by the Pkey and Cert
 * owners.
 */
#include "service_sim/material.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "utils/crypto.hpp"

namespace service_sim {

using vantrel_iphone_lib::fail;
using vantrel_iphone_lib::failf;
namespace crypto = vantrel_iphone_lib::utils::crypto;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Result<Pkey> new_rsa() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  if (!key) return fail("RSA key generation failed");
  return key;
}

// Writes the parts of the key picked by `selection` as PEM. For an RSA key, "type-specific" gives
// the PKCS#1 forms and "PrivateKeyInfo" gives PKCS#8. OpenSSL allocates the output buffer, so it
// is copied into the string and then released with OPENSSL_free.
Result<std::string> encode(EVP_PKEY* key, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr);
  unsigned char* data = nullptr;
  std::size_t length = 0;
  bool ok = ctx && OSSL_ENCODER_to_data(ctx, &data, &length) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) return failf("the key cannot be written as {}", structure);
  std::string out(reinterpret_cast<char*>(data), length);
  OPENSSL_free(data);
  return out;
}

std::string certificate_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO, so the text has to be copied before BIO_free.
  long length = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return out;
}

bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the extension code both certificates: "hash" reads the subject's public key,
  // and "keyid" reads the issuer's subject key identifier. The public key must therefore be set
  // before the first extension is added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key`, signed by `issuer_key` (self-signed when `issuer` is null).
Result<Cert> make_certificate(EVP_PKEY* key, EVP_PKEY* issuer_key, X509* issuer, const std::string& common_name,
                              bool authority, const std::vector<std::string>& hosts) {
  Cert cert(X509_new());
  if (!cert) return fail("no certificate");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial is positive as a signed DER integer without an extra
  // leading zero byte: a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Validity starts a day in the past, so a clock that runs somewhat behind still accepts the
  // certificate. It ends 365 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("service-sim"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own issuer. Its subject name is copied as the issuer name,
  // which is why the name entries are added before this point.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (authority) {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string names;
    for (const auto& host : hosts) {
      boost::system::error_code ec;
      boost::asio::ip::make_address(host, ec);
      names += fmt::format("{}{}:{}", names.empty() ? "" : ",", ec ? "DNS" : "IP", host);
    }
    ok = ok && add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
         add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), signer, NID_subject_alt_name, names);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above. X509_sign returns the signature's size, or 0 on failure. The error queue is emptied so
  // that an old entry is not taken for the error of a later OpenSSL call on this thread.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
    ERR_clear_error();
    return failf("the certificate {} cannot be made", common_name);
  }
  return cert;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// A TOML multi-line basic string for a PEM text (only base64, dashes, blanks and line breaks).
std::string toml_block(const std::string& pem) { return "\"\"\"\n" + pem + "\"\"\""; }

// Quotes `text` as a TOML basic string, escaping quotes and backslashes: a"b becomes "a\"b". Other
// characters pass unchanged, so the text must hold no line breaks or other control characters.
std::string toml_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

// Encodes one key three ways, so the public half and both private forms belong together. A failure
// of any encoding fails the whole pair.
Result<KeyPair> KeyPair::generate() {
  auto key = new_rsa();
  if (!key) return std::unexpected(key.error());
  KeyPair pair;
  auto pub = encode(key->get(), EVP_PKEY_PUBLIC_KEY, "type-specific");
  auto priv1 = encode(key->get(), EVP_PKEY_KEYPAIR, "type-specific");
  auto priv8 = encode(key->get(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
  if (!pub || !priv1 || !priv8) return fail("the key pair cannot be written as PEM");
  return KeyPair{std::move(*pub), std::move(*priv1), std::move(*priv8)};
}

Result<Issued> issue_certificate(const std::vector<std::string>& hosts) {
  // The authority's key lives only until this function returns and is not part of Issued, so
  // nothing else can be signed by this authority later.
  auto ca_key = new_rsa();
  auto server_key = new_rsa();
  if (!ca_key || !server_key) return fail("RSA key generation failed");
  auto ca = make_certificate(ca_key->get(), ca_key->get(), nullptr, "service-sim CA", true, {});
  if (!ca) return std::unexpected(ca.error());
  auto server = make_certificate(server_key->get(), ca_key->get(), ca->get(), hosts.empty() ? "server" : hosts.front(),
                                 false, hosts);
  if (!server) return std::unexpected(server.error());
  auto key = encode(server_key->get(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
  if (!key) return std::unexpected(key.error());
  return Issued{certificate_pem(ca->get()), certificate_pem(server->get()), std::move(*key)};
}

Result<Material> Material::generate() {
  Material m;
  auto issued = issue_certificate({"127.0.0.1", "::1", "localhost"});
  if (!issued) return std::unexpected(issued.error());
  m.ca_certificate = std::move(issued->ca_certificate);
  m.server_certificate = std::move(issued->certificate);
  m.server_private_key = std::move(issued->private_key);
  // Each role gets a pair of its own, so a text encrypted for one role cannot be read with the key
  // of another.
  for (auto* pair : {&m.account_request, &m.account_reply, &m.api_reply}) {
    auto made = KeyPair::generate();
    if (!made) return std::unexpected(made.error());
    *pair = std::move(*made);
  }
  // 20 bytes fill seven base64 groups, the last one padded, which gives 7 × 4 characters. 16 bytes
  // at two hex digits each give 32.
  m.signing_constant = crypto::base64_encode(random_bytes(20));  // 28 characters
  m.identity_constant = crypto::hex_encode(random_bytes(16));    // 32 characters
  return m;
}

std::string settings_toml(const Material& m, const std::map<Service, std::string>& addresses,
                          const std::string& ca_file) {
  namespace services = vantrel_iphone_lib::config::services;
  std::string out =
      "# The program's services for one run of service-sim (written by it; keep this file private).\n"
      "[services]\n";
  // A service without an address still gets its line, with an empty text as the value, so the
  // table holds the same set of names on each run.
  for (auto service : {Service::account, Service::cloud, Service::api, Service::management, Service::public_service}) {
    auto it = addresses.find(service);
    out += fmt::format("{} = {}\n", services::setting_name(service), toml_text(it == addresses.end() ? "" : it->second));
  }
  out += "lan_test_host = \"\"\n\n[tls]\n";
  out += fmt::format("ca_file = {}\n\n[keys]\n", toml_text(ca_file));
  // The forms differ on purpose: api_reply is written as PKCS#8, the other keys as PKCS#1. The
  // private half of account_request appears as the token cache key.
  out += fmt::format("account_request_public_key = {}\n", toml_block(m.account_request.public_pkcs1));
  out += fmt::format("account_reply_private_key = {}\n", toml_block(m.account_reply.private_pkcs1));
  out += fmt::format("api_reply_private_key = {}\n", toml_block(m.api_reply.private_pkcs8));
  out += fmt::format("token_cache_private_key = {}\n\n[constants]\n", toml_block(m.account_request.private_pkcs1));
  out += fmt::format("request_signing = {}\n", toml_text(m.signing_constant));
  out += fmt::format("computer_identity = {}\n\n", toml_text(m.identity_constant));
  out +=
      "[limits]\n"
      "connect_timeout_ms = 20000\n"
      "request_timeout_ms = 60000\n"
      "stream_idle_timeout_ms = 120000\n"
      "reply_limit_bytes = 16777216\n";
  return out;
}

Result<void> write_private_file(const std::string& path, const std::string& text) {
  // The temporary file lies beside the target, so the rename stays within one file system and
  // replaces the target in one step: a reader sees the old text or the new one, not a part.
  std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failf("{}: {}", temporary, std::strerror(errno));
  ::fchmod(fd, 0600);  // a file left by an earlier run keeps its mode otherwise
  std::size_t written = 0;
  while (written < text.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from what was written, and a
    // call interrupted by a signal is repeated. On a real error, errno is saved first because
    // close may change it.
    auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return failf("{}: {}", temporary, std::strerror(error));
    }
    written += static_cast<std::size_t>(n);
  }
  // The data is forced to disk before the rename, so that a crash cannot leave the final name on
  // an unwritten file. The fsync error is kept apart because close may overwrite errno.
  bool synced = ::fsync(fd) == 0;
  int error = errno;
  if (::close(fd) != 0 || !synced) return failf("{}: {}", temporary, std::strerror(synced ? errno : error));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failf("{}: {}", path, std::strerror(errno));
  return {};
}

}  // namespace service_sim
