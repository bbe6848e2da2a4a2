#pragma once
// What the simulated services read and write on the wire: form and multipart bodies, the signed
// headers' check, the account layer's encrypted records and replies, and the API service's
// enciphered results.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_types.hpp"
#include "utils/error.hpp"

namespace service_sim {

using vantrel_iphone_lib::Result;
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// An application/x-www-form-urlencoded body: "+" is a blank, "%XX" a byte. A "%" not followed by
// two hexadecimal digits is kept as it is.
FormPairs parse_form(std::string_view body);

struct Part {
  std::string name;
  std::optional<std::string> filename;  // as the Content-Disposition gave it, escapes undone
  std::optional<std::string> content_type;
  vantrel_iphone_lib::net::HttpHeaderList headers;
  std::string body;
};

// The boundary of a "multipart/form-data; boundary=..." Content-Type.
std::optional<std::string> multipart_boundary(std::string_view content_type);
// The parts of a multipart/form-data body (RFC 7578). Fails for a body that does not follow the
// form (no closing delimiter, a part without Content-Disposition).
Result<std::vector<Part>> parse_multipart(std::string_view body, std::string_view boundary);

// Whether the four signed headers check out: "sign" is the MD5 of "timestamp" followed by the
// constant, and User-Agent equals "serialNumber". The text says what is wrong.
Result<void> check_signature(const vantrel_iphone_lib::net::HttpHeaderList& headers, std::string_view constant);

// The account layer: a record arrives as hexadecimal RSA blocks under `private_pem` (PKCS#1).
Result<std::string> decrypt_blocks(std::string_view hex, std::string_view private_pem);
// A reply is encrypted in pieces of at most 245 bytes under `public_pem` (PKCS#1).
Result<std::string> encrypt_blocks(std::string_view plaintext, std::string_view public_pem);

}  // namespace service_sim
