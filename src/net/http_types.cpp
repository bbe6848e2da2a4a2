/*
 * Finds header fields by a linear scan and turns status numbers into phrases through Beast's own
 * table.
 */
#include "net/http_types.hpp"

#include <boost/beast/http/status.hpp>

#include "net/http_request.hpp"

namespace vantrel_iphone_lib::net {

std::optional<std::string> find_header(const HttpHeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (HttpRequest::same_name(n, name)) return v;
  return std::nullopt;
}

std::string_view reason_phrase(unsigned status) {
  auto text = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
  // Beast's placeholder for an unlisted code becomes an empty view.
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

}  // namespace vantrel_iphone_lib::net
