// The upload with a lenient answer body (see http_upload.hpp).
#include "net/http_upload.hpp"

#include <boost/beast/http/file_body.hpp>

#include "net/detail/beast.hpp"
#include "utils/run_on.hpp"

namespace vantrel_iphone_lib::net {

using namespace detail;

namespace {

// Any failure up to the end of the answer's head is returned as an HttpError with its stage; after
// the head, the upload yields an answer even if the body breaks off.
asio::awaitable<HttpResult<UploadAnswer>> upload(HttpRequest request, std::filesystem::path file,
                                                 HttpClientOptions options) {
  if (request.error) co_return std::unexpected(HttpError{HttpStage::prepare, request.error->message});
  auto url = parse_url(request.url);
  if (!url) co_return std::unexpected(HttpError{HttpStage::prepare, url.error().message});
  http::request<http::file_body> req;
  auto verb = http::string_to_verb(request.method);
  // Beast's method(verb) throws for verb::unknown, so a method it does not list is set as text.
  if (verb == http::verb::unknown)
    req.method_string(request.method);
  else
    req.method(verb);
  req.target(url->target);
  req.version(11);
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  if (!request.has_header("Host")) req.set(http::field::host, url->host_port());
  boost::system::error_code ec;
  req.body().open(file.c_str(), beast::file_mode::scan, ec);
  if (ec) co_return std::unexpected(HttpError{HttpStage::prepare, ec.message()});
  // Set after the caller's headers, so the opened file's size replaces any Content-Length among
  // them.
  req.content_length(req.body().size());

  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // One absolute deadline spans connecting, writing and reading, so time spent in one step is lost
  // to the next.
  auto deadline = Clock::now() + options.total_timeout;
  auto connected = co_await connect_stream(stream, *url, options.connect_timeout, deadline);
  if (!connected) co_return std::unexpected(connected.error());
  stream.expires_at(deadline);
  // The serializer reads the file piece by piece while writing and refers to req, which must
  // outlive it.
  http::serializer<true, http::file_body> sr(req);
  auto [wec, written] = co_await http::async_write(stream, sr, use_tuple);
  if (wec) co_return std::unexpected(stage_error(HttpStage::write, wec, written));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(options.body_limit);
  stream.expires_at(deadline);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  (void)hn;
  // Reports the request bytes sent, not the count from this read.
  if (hec) co_return std::unexpected(stage_error(HttpStage::read, hec, written));
  UploadAnswer answer;
  answer.status = parser.get().result_int();
  answer.reason = std::string(parser.get().reason());
  answer.headers = copy_headers(parser.get());
  auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_tuple);
  (void)bn;
  // A partial body is dropped: a 200 whose connection breaks midway gives status 200 and an empty
  // body.
  if (!bec) answer.body = std::move(parser.get().body());
  // Errors in closing are ignored, as the answer is already filled in.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
  co_return answer;
}

}  // namespace

asio::awaitable<HttpResult<UploadAnswer>> http_upload_file(HttpRequest request, std::filesystem::path file,
                                                           HttpClientOptions options) {
  // The stream and its time-out timer stay on one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await runtime::run_on(strand, upload(std::move(request), std::move(file), std::move(options)));
}

}  // namespace vantrel_iphone_lib::net
