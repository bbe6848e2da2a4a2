/*
 * Reads what arrives in a request and writes the encrypted part of a reply, keeping no state
 * between calls. Form bodies go straight through parse_form, while a multipart body takes two
 * steps: multipart_boundary gets the boundary from the Content-Type, and parse_multipart cuts the
 * body with it. Both multipart steps share header_parameter, which also reads the names and file
 * names of the parts. The signature check and the two block ciphers report a failure as a text in
 * the Result instead of throwing one of their own.
 */
#include "service_sim/wire.hpp"

#include <fmt/format.h>

#include "net/form.hpp"
#include "utils/crypto.hpp"

namespace service_sim {

using vantrel_iphone_lib::fail;
using vantrel_iphone_lib::failf;
namespace crypto = vantrel_iphone_lib::utils::crypto;
namespace net = vantrel_iphone_lib::net;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The casts to unsigned char are needed because std::tolower is undefined for a negative char,
// which bytes from 0x80 up can be.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A parameter of a header value ("form-data; name=\"a\"; filename=\"b\""), quoted or not, with
// backslash escapes undone.
std::optional<std::string> header_parameter(std::string_view value, std::string_view wanted) {
  // The text before the first ";" is the header's main value and is skipped, so a value without
  // ";" has no parameters and gives none.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    auto eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    auto name = trim(value.substr(i, eq - i));
    std::string parsed;
    std::size_t k = eq + 1;
    if (k < value.size() && value[k] == '"') {
      ++k;
      while (k < value.size() && value[k] != '"') {
        // The backslash is dropped and the byte after it taken as it is, so an escaped quote does
        // not end the value.
        if (value[k] == '\\' && k + 1 < value.size()) ++k;
        parsed.push_back(value[k++]);
      }
      // When the quote is never closed, k ends up one past the end; the find below then returns
      // npos and the loop stops.
      ++k;  // the closing quote
    } else {
      while (k < value.size() && value[k] != ';') parsed.push_back(value[k++]);
      parsed = std::string(trim(parsed));
    }
    if (same_name(name, wanted)) return parsed;
    // The search goes on from the end of the parsed value, so a ";" inside quotes, as in
    // filename="a;b", does not start a new parameter.
    i = value.find(';', k);
  }
  return std::nullopt;
}

}  // namespace

FormPairs parse_form(std::string_view body) {
  FormPairs out;
  while (!body.empty()) {
    auto amp = body.find('&');
    auto pair = body.substr(0, amp);
    // Empty pairs are skipped: "a=1&&b=2" gives two pairs.
    if (!pair.empty()) {
      auto eq = pair.find('=');
      // Splitting comes before decoding, so an encoded "&" or "=" stays inside its name or value.
      // Only the first "=" splits: "a=b=c" gives "a" and "b=c", and "a" alone gives an empty
      // value.
      out.emplace_back(net::form_urldecode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : net::form_urldecode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto semicolon = content_type.find(';');
  if (!same_name(trim(content_type.substr(0, semicolon)), "multipart/form-data")) return std::nullopt;
  return header_parameter(content_type, "boundary");
}

Result<std::vector<Part>> parse_multipart(std::string_view body, std::string_view boundary) {
  std::string delimiter = "--" + std::string(boundary);
  std::vector<Part> parts;
  auto at = body.find(delimiter);
  // Text ahead of the first boundary is refused, not skipped.
  if (at != 0) return fail("the body does not start with the boundary");
  std::size_t pos = delimiter.size();
  // At the top of each round pos stands just past a delimiter, and the next two bytes tell whether
  // another part follows or the body is over. Bytes after the closing delimiter are ignored.
  for (;;) {
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") return fail("a boundary line is not followed by a line break");
    pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return fail("a part's head does not end");
    Part part;
    auto head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      auto eol = head.find("\r\n");
      auto line = head.substr(0, eol);
      auto colon = line.find(':');
      if (colon != std::string_view::npos)
        part.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
      if (eol == std::string_view::npos) break;
      head.remove_prefix(eol + 2);
    }
    auto disposition = net::find_header(part.headers, "Content-Disposition");
    if (!disposition) return fail("a part has no Content-Disposition");
    auto name = header_parameter(*disposition, "name");
    if (!name) return fail("a part has no name");
    part.name = *name;
    part.filename = header_parameter(*disposition, "filename");
    part.content_type = net::find_header(part.headers, "Content-Type");
    pos = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, so a part's body ends ahead of
    // it, and content that itself ends in a line break keeps its own.
    auto next = body.find("\r\n" + delimiter, pos);
    if (next == std::string_view::npos) return fail("a part does not end with the boundary");
    part.body = std::string(body.substr(pos, next - pos));
    parts.push_back(std::move(part));
    pos = next + 2 + delimiter.size();
  }
}

Result<void> check_signature(const net::HttpHeaderList& headers, std::string_view constant) {
  auto timestamp = net::find_header(headers, "timestamp");
  auto sign = net::find_header(headers, "sign");
  auto serial = net::find_header(headers, "serialNumber");
  auto agent = net::find_header(headers, "User-Agent");
  if (!timestamp || !sign || !serial || !agent) return fail("a signed header is missing");
  // The constant follows the timestamp with nothing between them, and the comparison is exact, so
  // letter case in the hexadecimal digits counts.
  if (*sign != crypto::md5_hex(*timestamp + std::string(constant))) return fail("the sign does not match");
  if (*serial != *agent) return fail("serialNumber and User-Agent differ");
  return {};
}

Result<std::string> decrypt_blocks(std::string_view hex, std::string_view private_pem) {
  auto bytes = crypto::hex_decode(hex);
  if (!bytes) return std::unexpected(bytes.error());
  auto key = crypto::RsaKey::parse(private_pem, crypto::KeyForm::pkcs1_private, "account request key");
  if (!key) return std::unexpected(key.error());
  std::string out;
  // Each block is decrypted on its own and the plaintexts are joined in order. Empty input runs no
  // round and gives an empty text.
  for (std::size_t at = 0; at < bytes->size(); at += key->block_size()) {
    auto plain = key->decrypt(std::string_view(*bytes).substr(at, key->block_size()));
    if (!plain) return std::unexpected(plain.error());
    out += *plain;
  }
  return out;
}

Result<std::string> encrypt_blocks(std::string_view plaintext, std::string_view public_pem) {
  auto key = crypto::RsaKey::parse(public_pem, crypto::KeyForm::pkcs1_public, "reply key");
  if (!key) return std::unexpected(key.error());
  std::string out;
  std::size_t at = 0;
  // The body runs before the test so that an empty plaintext still gives one block. With 245 bytes
  // to a block, 600 bytes become pieces of 245, 245 and 110, and 490 bytes give exactly two.
  do {
    auto block = key->encrypt(plaintext.substr(at, key->max_plaintext()));
    if (!block) return std::unexpected(block.error());
    out += *block;
    at += key->max_plaintext();
  } while (at < plaintext.size());
  return out;
}

}  // namespace service_sim
