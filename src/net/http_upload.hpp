#pragma once
// An upload whose answer is judged by its status even when its body cannot be read: the file
// goes out as the request body in pieces (never held whole), the answer's head is read, and then
// its body, whose failure leaves the status standing.
//
//   auto answer = co_await net::http_upload_file(req, "/tmp/clip.mp4", options);
//   if (answer && !answer->ok()) ... answer->body.value_or("(unreadable)") ...

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"

namespace vantrel_iphone_lib::net {

struct UploadAnswer {
  unsigned status = 0;
  std::string reason;
  HttpHeaderList headers;
  std::optional<std::string> body;  // none when the body could not be read
  bool ok() const { return status >= 200 && status <= 299; }
};

// Sends `request` with the file's bytes as its body (Content-Length set). Fails only when the
// file cannot be opened (prepare), or before the answer's head has been read.
boost::asio::awaitable<HttpResult<UploadAnswer>> http_upload_file(HttpRequest request,
                                                                  std::filesystem::path file,
                                                                  HttpClientOptions options = {});

}  // namespace vantrel_iphone_lib::net
