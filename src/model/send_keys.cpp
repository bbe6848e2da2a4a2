#include "model/send_keys.hpp"

#include <nlohmann/json.hpp>

#include "utils/str_util.hpp"

namespace vantrel_iphone_lib::model {

namespace {

// The JSON library's own error for a text that is not UTF-8, so that a failed body reads the
// same whichever way it was written.
Error not_utf8(std::string_view text) {
  try {
    (void)nlohmann::json(std::string(text)).dump();
  } catch (const nlohmann::json::exception& e) {
    return Error{e.what()};
  }
  return Error{"invalid UTF-8"};
}

}  // namespace

Result<void> append_json_text(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (!utils::str_util::is_valid_utf8(text)) return std::unexpected(not_utf8(text));
  out += '"';
  std::size_t plain_from = 0;
  auto flush = [&](std::size_t to) { out.append(text.substr(plain_from, to - plain_from)); };
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // Bytes of multi-byte sequences (checked above) and printable ASCII go as they are.
    if (c >= 0x80 || (c >= 0x20 && c != '"' && c != '\\')) {
      ++i;
      continue;
    }
    flush(i);
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\b': out += 'b'; break;
      case '\t': out += 't'; break;
      case '\n': out += 'n'; break;
      case '\f': out += 'f'; break;
      case '\r': out += 'r'; break;
      default:
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    plain_from = ++i;
  }
  flush(text.size());
  out += '"';
  return {};
}

Result<std::string> action_keys_body(std::string_view text) {
  std::string body;
  body.reserve(text.size() + 14);
  body += R"({"value":[)";
  if (auto r = append_json_text(body, text); !r) return std::unexpected(std::move(r.error()));
  body += "]}";
  return body;
}

net::HttpRequest send_keys_json_body(net::HttpRequest request, const SendKeys& keys) {
  std::string body = R"({"value":[)";
  for (std::size_t i = 0; i < keys.value.size(); ++i) {
    if (i > 0) body += ',';
    // Strict writing: a text that is not UTF-8 is an error of the request, not a silent change
    // of what gets typed on the phone.
    if (auto r = append_json_text(body, keys.value[i]); !r) {
      request.error = std::move(r.error());
      return request;
    }
  }
  body += R"(],"frequency":)";
  body += std::to_string(keys.frequency);
  body += '}';
  request.body = std::move(body);
  if (!request.has_header("Content-Type")) request.header("Content-Type", "application/json");
  return request;
}

}  // namespace vantrel_iphone_lib::model
