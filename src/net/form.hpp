#pragma once
// Request bodies of HTML forms, as the maker's services take them.
//
//   net::form_body({{"data", hex}})            // "data=0a1b..."
//   net::MultipartForm form;                   // multipart/form-data (RFC 7578)
//   form.text("token", token);
//   form.file("file", "shot.png", "image/png", bytes);
//   request.headers.emplace_back("Content-Type", form.content_type());
//   request.body = form.body();

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::net {

// One value in application/x-www-form-urlencoded form, byte by byte as WHATWG's URL standard
// writes it: ASCII letters, digits and "*-._" stay, a blank becomes "+", every other byte "%XX"
// (upper-case digits). Unlike RFC 3986 encoding, "~" is encoded.
std::string form_urlencode(std::string_view text);

// The reverse for any form text: "+" is a blank and "%XX" a byte; a "%" not followed by two
// hexadecimal digits stays as it is.
std::string form_urldecode(std::string_view text);

// The pairs as a form body: name "=" value, joined by "&", both sides encoded. No pairs give the
// empty body.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs);

// The body of the encrypted requests: the single pair `data` with the given text.
std::string serialize_data_field(std::string_view data);

// A multipart/form-data body with a fresh random boundary.
class MultipartForm {
 public:
  MultipartForm();

  // A part with a name and a text, no Content-Type of its own.
  MultipartForm& text(std::string_view name, std::string_view value);
  // A file part: Content-Disposition with `filename` in double quotes (backslash, double quote,
  // CR and LF preceded by a backslash), then a Content-Type. A content type holding a line break
  // cannot be a header value: the part is refused.
  Result<void> file(std::string_view name, std::string_view filename, std::string_view content_type,
                    std::string_view bytes);

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=<boundary>"
  std::string content_type() const;
  // The parts written so far and the closing delimiter.
  std::string body() const;

 private:
  void head(std::string_view name);
  std::string boundary_;
  std::string parts_;
};

}  // namespace vantrel_iphone_lib::net
