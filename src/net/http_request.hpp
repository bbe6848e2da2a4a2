#pragma once
// An HTTP request under construction, as the program's HTTP clients send it. A building step that
// fails records its error in the request, and sending such a request fails with that error.

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute: "http://127.0.0.1:8100/session"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<Error> error;

  static bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }

  bool has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return same_name(h.first, name); });
  }

  HttpRequest& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

}  // namespace vantrel_iphone_lib::net
