// The one-request-per-connection HTTP client and the streamed answer reader.
#include "net/http_client.hpp"

#include <array>

#include <boost/asio/post.hpp>

#include <boost/beast/http/file_body.hpp>

#include "net/detail/beast.hpp"
#include "net/http_pool.hpp"
#include "utils/run_on.hpp"

namespace vantrel_iphone_lib::net {

using namespace detail;

namespace {

template <class Body>
void fill_request(http::request<Body>& req, const HttpRequest& request, const Url& url) {
  set_method(req, request.method);
  req.target(url.target);
  req.version(11);
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  if (!request.has_header("Host")) req.set(http::field::host, url.host_port());
}

// Connects, writes `req` and reads the answer's head or whole body through `parser`.
template <bool HeadOnly, class Body, class Parser>
asio::awaitable<HttpResult<void>> exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                           http::request<Body>& req, Parser& parser,
                                           const Url& url, const HttpClientOptions& options) {
  auto deadline = Clock::now() + options.total_timeout;
  auto connected = co_await connect_stream(stream, url, options.connect_timeout, deadline);
  if (!connected) co_return std::unexpected(connected.error());
  stream.expires_at(deadline);
  http::serializer<true, Body> sr(req);
  auto [wec, written] = co_await http::async_write(stream, sr, use_tuple);
  if (wec) co_return std::unexpected(stage_error(HttpStage::write, wec, written));
  stream.expires_at(deadline);
  boost::system::error_code rec;
  if constexpr (HeadOnly)
    std::tie(rec, std::ignore) = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  else
    std::tie(rec, std::ignore) = co_await http::async_read(stream, buffer, parser, use_tuple);
  if (rec) co_return std::unexpected(stage_error(HttpStage::read, rec, written));
  co_return HttpResult<void>{};
}

template <class Message>
HttpResponse to_response(const Message& msg) {
  HttpResponse out;
  out.status = msg.result_int();
  out.reason = std::string(msg.reason());
  out.headers = copy_headers(msg);
  return out;
}

void close_stream(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

template <class Body>
asio::awaitable<HttpResult<HttpResponse>> send_whole(http::request<Body> req, Url url,
                                                     HttpClientOptions options) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(options.body_limit);
  if (req.method() == http::verb::head) parser.skip(true);  // the answer to HEAD has no body
  auto done = co_await exchange<false>(stream, buffer, req, parser, url, options);
  close_stream(stream);
  if (!done) co_return std::unexpected(done.error());
  auto msg = parser.release();
  auto out = to_response(msg);
  out.body = std::move(msg.body());
  co_return out;
}

}  // namespace

namespace {

// Every use of a client stream, its time-out timer included, runs on one strand: a stream's
// timer and its reads must never run at once on two threads of a pool.
template <class T>
asio::awaitable<T> on_strand(asio::awaitable<T> task) {
  auto executor = co_await asio::this_coro::executor;
  // A task that already runs on a strand (every task the program spawns does) keeps its own:
  // a hop to a new strand and back would cost two trips through the scheduler's queue.
  if (on_a_strand(executor)) co_return co_await std::move(task);
  auto strand = asio::make_strand(executor);
  co_return co_await runtime::run_on(strand, std::move(task));
}

bool one_line(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == text.npos; }

// The request's address, once it is known to be sendable: no error recorded in it, and no line
// break in its method, target or headers, which would end a line of the head early and let the
// rest pass for a header or a request of its own.
HttpResult<Url> request_url(const HttpRequest& request) {
  if (request.error) return std::unexpected(HttpError{HttpStage::prepare, request.error->message});
  auto url = parse_url(request.url);
  if (!url) return std::unexpected(HttpError{HttpStage::prepare, url.error().message});
  bool clean = one_line(request.method) && one_line(url->target);
  for (const auto& [name, value] : request.headers) clean = clean && one_line(name) && one_line(value);
  if (!clean) return std::unexpected(HttpError{HttpStage::prepare, "line break in the request's head"});
  return std::move(*url);
}

// `request` and `options` are the caller's, alive until this ends. On a pooled connection the
// request is written from the caller's own texts; on a connection of its own the body is copied
// once, into the message that is written.
asio::awaitable<HttpResult<HttpResponse>> send_string(const HttpRequest& request, const HttpClientOptions& options) {
  auto url = request_url(request);
  if (!url) co_return std::unexpected(url.error());
  if (options.pool) co_return co_await pooled_exchange(*options.pool, request, *url, options);
  http::request<http::string_body> req;
  fill_request(req, request, *url);
  req.body() = request.body;
  if (!req.body().empty() || needs_length(request.method)) req.content_length(req.body().size());
  co_return co_await send_whole(std::move(req), std::move(*url), options);
}

// Keeps its own request and options for a send that runs on a strand of its own.
asio::awaitable<HttpResult<HttpResponse>> send_owned(HttpRequest request, HttpClientOptions options) {
  co_return co_await send_string(request, options);
}

asio::awaitable<HttpResult<HttpResponse>> send_file(HttpRequest request, std::filesystem::path file,
                                                    HttpClientOptions options) {
  auto url = request_url(request);
  if (!url) co_return std::unexpected(url.error());
  http::request<http::file_body> req;
  fill_request(req, request, *url);
  boost::system::error_code ec;
  req.body().open(file.c_str(), beast::file_mode::scan, ec);
  if (ec) co_return std::unexpected(HttpError{HttpStage::prepare, ec.message()});
  req.content_length(req.body().size());
  co_return co_await send_whole(std::move(req), std::move(*url), options);
}

}  // namespace

asio::awaitable<HttpResult<HttpResponse>> http_send(HttpRequest request, HttpClientOptions options) {
  co_return co_await http_send_ref(request, options);
}

asio::awaitable<HttpResult<HttpResponse>> http_send_ref(const HttpRequest& request, const HttpClientOptions& options) {
  // on_strand's test and send_string's pooled branch made here, without their coroutines: every
  // agent request passes here, and each coroutine less is a frame less to make and resume.
  auto executor = co_await asio::this_coro::executor;
  if (!on_a_strand(executor))
    co_return co_await runtime::run_on(asio::make_strand(executor), send_owned(request, options));
  if (!options.pool) co_return co_await send_string(request, options);
  auto url = request_url(request);
  if (!url) co_return std::unexpected(url.error());
  co_return co_await pooled_exchange(*options.pool, request, *url, options);
}

asio::awaitable<HttpResult<HttpResponse>> http_send_file(HttpRequest request, std::filesystem::path file,
                                                         HttpClientOptions options) {
  co_return co_await on_strand(send_file(std::move(request), std::move(file), std::move(options)));
}

struct HttpStreamReader::Impl {
  explicit Impl(asio::any_io_executor ex) : strand(ex), stream(std::move(ex)) {}
  asio::any_io_executor strand;  // the stream's own strand
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  HttpResponse head;
  std::array<char, 64 * 1024> piece{};
};

HttpStreamReader::HttpStreamReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStreamReader::~HttpStreamReader() = default;
HttpStreamReader::HttpStreamReader(HttpStreamReader&&) noexcept = default;
HttpStreamReader& HttpStreamReader::operator=(HttpStreamReader&&) noexcept = default;

const HttpResponse& HttpStreamReader::head() const { return impl_->head; }

HttpStreamReader::HttpStreamReader() = default;

namespace {

asio::awaitable<HttpResult<std::unique_ptr<HttpStreamReader::Impl>>> open_stream(HttpRequest request,
                                                                                 HttpClientOptions options) {
  auto url = request_url(request);
  if (!url) co_return std::unexpected(url.error());
  http::request<http::string_body> req;
  fill_request(req, request, *url);
  req.body() = std::move(request.body);
  if (!req.body().empty() || needs_length(request.method)) req.content_length(req.body().size());
  auto impl = std::make_unique<HttpStreamReader::Impl>(co_await asio::this_coro::executor);
  impl->parser.body_limit(boost::none);
  auto done = co_await exchange<true>(impl->stream, impl->buffer, req, impl->parser, *url, options);
  if (!done) {
    close_stream(impl->stream);
    co_return std::unexpected(done.error());
  }
  impl->head = to_response(impl->parser.get());
  co_return impl;
}

asio::awaitable<Result<std::optional<std::string>>> read_stream_piece(std::shared_ptr<HttpStreamReader::Impl> impl_,
                                                                      std::chrono::milliseconds idle_timeout) {
  auto& p = impl_->parser;
  while (!p.is_done()) {
    p.get().body().data = impl_->piece.data();
    p.get().body().size = impl_->piece.size();
    impl_->stream.expires_after(idle_timeout);
    auto [ec, n] = co_await http::async_read_some(impl_->stream, impl_->buffer, p, use_tuple);
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return fail(ec == beast::error::timeout ? std::string("read timed out") : ec.message());
    std::size_t got = impl_->piece.size() - p.get().body().size;
    if (got > 0) co_return std::optional<std::string>(std::string(impl_->piece.data(), got));
  }
  co_return std::optional<std::string>();
}

}  // namespace

asio::awaitable<HttpResult<HttpStreamReader>> HttpStreamReader::open(HttpRequest request, HttpClientOptions options) {
  auto impl = co_await on_strand(open_stream(std::move(request), std::move(options)));
  if (!impl) co_return std::unexpected(impl.error());
  co_return HttpStreamReader(std::move(*impl));
}

asio::awaitable<Result<std::optional<std::string>>> HttpStreamReader::read_some(std::chrono::milliseconds idle_timeout) {
  if (!impl_) co_return fail("stream not open");
  co_return co_await runtime::run_on(impl_->strand, read_stream_piece(impl_, idle_timeout));
}

void HttpStreamReader::close() {
  if (!impl_) return;
  asio::post(impl_->strand, [impl = impl_] { close_stream(impl->stream); });
}

}  // namespace vantrel_iphone_lib::net
