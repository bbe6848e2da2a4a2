/*
 * Turns names, values and files into the two kinds of HTML form body. The URL-encoded functions
 * are stateless: pairs pass through one byte encoder, and the decoder reverses it. The multipart
 * side draws its boundary once at construction, appends each part to one growing string, and adds
 * the closing delimiter only when the body is asked for.
 */
#include "net/form.hpp"

#include <openssl/rand.h>

#include <random>

namespace vantrel_iphone_lib::net {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

bool kept_in_form(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

// A name or filename inside a quoted Content-Disposition parameter.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '\r' || c == '\n') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Sixteen bytes become 32 upper-case hexadecimal digits, which a Content-Type parameter can carry
// without quotes.
std::string random_boundary() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The boundary only has to be unlikely inside the parts.
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHexUpper[b >> 4]);
    out.push_back(kHexUpper[b & 15]);
  }
  return out;
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: 0xE9 then gives the indexes 14 and 9, so "%E9", where a negative
  // char would index before the table.
  for (unsigned char c : text) {
    if (kept_in_form(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 15]);
    }
  }
  return out;
}

std::string form_urldecode(std::string_view text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // One pass, so decoded bytes are not decoded again: "%2B" gives "+", not a blank. The length
    // test comes before the digit tests and keeps them inside the text; "%4" at the end is copied
    // as it stands.
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Every pair writes at least its "=", so an empty `out` means the first pair even when name
    // and value are empty: two such pairs give "=&=".
    if (!out.empty()) out.push_back('&');
    out += form_urlencode(name);
    out.push_back('=');
    out += form_urlencode(value);
  }
  return out;
}

std::string serialize_data_field(std::string_view data) { return "data=" + form_urlencode(data); }

MultipartForm::MultipartForm() : boundary_(random_boundary()) {}

// Leaves the Content-Disposition line open, so that file() can add its filename; the caller must
// end the line and the headers.
void MultipartForm::head(std::string_view name) {
  parts_ += "--" + boundary_ + "\r\n";
  parts_ += "Content-Disposition: form-data; name=" + quoted(name);
}

MultipartForm& MultipartForm::text(std::string_view name, std::string_view value) {
  head(name);
  parts_ += "\r\n\r\n";
  parts_.append(value);
  // This line break belongs to the next delimiter, not to the value.
  parts_ += "\r\n";
  return *this;
}

Result<void> MultipartForm::file(std::string_view name, std::string_view filename,
                                 std::string_view content_type, std::string_view bytes) {
  // Tested before head() writes anything, so a refused part leaves the body unchanged.
  if (content_type.find_first_of("\r\n") != std::string_view::npos || content_type.find('\0') != std::string_view::npos)
    return fail("the content type holds a line break");
  head(name);
  parts_ += "; filename=" + quoted(filename);
  parts_ += "\r\nContent-Type: ";
  parts_.append(content_type);
  parts_ += "\r\n\r\n";
  parts_.append(bytes);
  parts_ += "\r\n";
  return {};
}

std::string MultipartForm::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

// The closing delimiter goes on a copy, so parts can still be added after a call.
std::string MultipartForm::body() const { return parts_ + "--" + boundary_ + "--\r\n"; }

}  // namespace vantrel_iphone_lib::net
