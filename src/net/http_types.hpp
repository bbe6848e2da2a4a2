#pragma once
// Plain records shared by the HTTP client and server: header lists and a received response.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel_iphone_lib::net {

// Header fields in the order they were sent or received; names keep their spelling.
using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (compared without regard to letter case).
std::optional<std::string> find_header(const HttpHeaderList& headers, std::string_view name);

struct HttpResponse {
  unsigned status = 0;
  std::string reason;  // "Not Found"
  HttpHeaderList headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  bool ok() const { return status >= 200 && status <= 299; }
};

// The standard reason phrase of a status ("Internal Server Error"), empty for codes that have
// none (the registered codes and 418).
std::string_view reason_phrase(unsigned status);

// A status as failure texts show it: "404 Not Found", "299 <unknown status code>".
std::string status_text(unsigned status);

}  // namespace vantrel_iphone_lib::net
