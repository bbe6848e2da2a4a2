#pragma once
// The secrets of one simulator run, made fresh each time: a certificate authority and a server
// certificate for 127.0.0.1 and localhost signed by it, three RSA-2048 key pairs, the
// request-signing constant and the computer-identity constant.
//
//   auto material = service_sim::Material::generate();
//   auto toml = service_sim::settings_toml(*material, addresses, "/path/ca.pem");

#include <map>
#include <string>
#include <vector>

#include "config/services.hpp"
#include "utils/error.hpp"

namespace service_sim {

using vantrel_iphone_lib::Result;
using Service = vantrel_iphone_lib::config::services::Service;

// One RSA pair in the PEM forms the program takes.
struct KeyPair {
  std::string public_pkcs1;   // "RSA PUBLIC KEY"
  std::string private_pkcs1;  // "RSA PRIVATE KEY"
  std::string private_pkcs8;  // "PRIVATE KEY"

  static Result<KeyPair> generate();
};

struct Material {
  std::string ca_certificate;      // PEM
  std::string server_certificate;  // PEM, for 127.0.0.1, ::1 and localhost, signed by the CA
  std::string server_private_key;  // PEM
  // The program encrypts its records with the public half; its private half is also the key of
  // the program's token cache. The simulator decrypts the records.
  KeyPair account_request;
  // The simulator encrypts account and cloud replies with the public half; the program holds the
  // private half.
  KeyPair account_reply;
  // The simulator encrypts the API service's results; the program holds the private half (PKCS#8).
  KeyPair api_reply;
  std::string signing_constant;   // 28 characters of base64
  std::string identity_constant;  // 32 characters

  static Result<Material> generate();
};

// A certificate for `hosts` (IP addresses or DNS names) signed by a fresh authority of its own:
// the authority's certificate, the server's certificate and its key (tests make "another CA" and
// "another host name" with it).
struct Issued {
  std::string ca_certificate;
  std::string certificate;
  std::string private_key;
};
Result<Issued> issue_certificate(const std::vector<std::string>& hosts);

// The program's settings file for this run: the base addresses, the CA file, the four keys in the
// program's forms, both constants, and the default limits.
std::string settings_toml(const Material& material, const std::map<Service, std::string>& addresses,
                          const std::string& ca_file);

// Writes `text` to `path` with mode 0600 (replacing a file there), through a temporary file.
Result<void> write_private_file(const std::string& path, const std::string& text);

}  // namespace service_sim
