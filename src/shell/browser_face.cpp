/*
 * Serves the program's page to a browser on this machine and carries its calls and events over a
 * WebSocket. `start` opens the loopback server, whose requests all pass through `State::handle`:
 * token and Host first, then the socket, the bridge script or an asset. The first visit brings the
 * token in the address and receives it as a cookie, which later requests use. For a socket,
 * `serve_socket` reads calls and hands them to the core, while replies and events are queued in
 * the Session for `write_loop`.
 */
#include "shell/browser_face.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/http_server.hpp"
#include "shell/bridge.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace vantrel_iphone_lib::shell {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "vantrel_iphone_lib::shell::browser";
// The page script spells out this path for its default address, so the two must change together.
constexpr std::string_view kSocketPath = "/__vantrel/ws";
constexpr std::string_view kBridgePath = "/__vantrel/bridge.js";
// Messages waiting for a slow page; a page that falls this far behind is disconnected.
constexpr std::size_t kOutgoingLimit = 4096;

using Outgoing = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// One page connection: one reader (the request's handler) and one writer, fed by a channel so
// that replies and events leave in the order they were queued, from whatever thread.
struct Session {
  std::shared_ptr<net::WebSocket> socket;
  // Closing this channel is what ends `write_loop`.
  Outgoing outgoing;

  Session(asio::any_io_executor ex, std::shared_ptr<net::WebSocket> ws)
      : socket(std::move(ws)), outgoing(std::move(ex), kOutgoingLimit) {}

  // Does not wait, so a slow page cannot hold up the sender. `try_send` fails both for a full
  // queue and for a closed one; `is_open` tells them apart, so a message for a page already gone
  // is dropped without a log entry.
  void send(std::string message) {
    if (!outgoing.try_send(boost::system::error_code{}, std::move(message)) && outgoing.is_open()) {
      VLOG_ERROR(kLog, "page {} does not keep up: disconnected", socket->peer());
      outgoing.close();
      socket->abort();
    }
  }
};

// Taking the shared pointer by value keeps the session alive while the loop is suspended.
// `as_tuple` delivers the closing of the channel as `ec` instead of an exception.
asio::awaitable<void> write_loop(std::shared_ptr<Session> session) {
  for (;;) {
    auto [ec, message] = co_await session->outgoing.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto written = co_await session->socket->write_text(message);
    if (!written) {
      session->socket->abort();
      co_return;
    }
  }
}

std::optional<std::string> cookie(const net::HttpServerRequest& request, std::string_view name) {
  auto header = request.header("Cookie");
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string_view item = rest.substr(0, end);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    // The "=" must follow the name directly, so a search for `vantrel_token_80` does not match
    // `vantrel_token_8080=x`. The value is returned as sent, up to the next ";".
    if (item.starts_with(name) && item.size() > name.size() && item[name.size()] == '=')
      return std::string(item.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Puts the bridge in front of the document's own scripts: right after <head>, or <html>, or at
// the very start.
std::string with_bridge(std::string html, const std::string& bridge) {
  // The lower-case copy has the same length as the document, so a position found in it holds for
  // `html` too.
  std::string lower(html.size(), '\0');
  std::transform(html.begin(), html.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t at = 0;
  for (const char* tag : {"<head", "<html"}) {
    auto pos = lower.find(tag);
    while (pos != std::string::npos) {
      // The next character must end the tag name, or "<header>" would pass for "<head". At the end
      // of the text '\0' stands in and matches neither case.
      char next = pos + std::strlen(tag) < lower.size() ? lower[pos + std::strlen(tag)] : '\0';
      if (next == '>' || std::isspace(static_cast<unsigned char>(next))) break;
      pos = lower.find(tag, pos + 1);
    }
    if (pos == std::string::npos) continue;
    auto close = lower.find('>', pos);
    if (close == std::string::npos) continue;
    // In "<html><head><title>" the tag starts at 6 and its ">" is at 11, so the script goes in at
    // 12, ahead of the title.
    at = close + 1;
    break;
  }
  html.insert(at, "<script>" + bridge + "</script>");
  return html;
}

}  // namespace

struct BrowserFace::State : std::enable_shared_from_this<BrowserFace::State> {
  std::shared_ptr<ShellCore> core;
  BrowserFaceOptions options;
  asio::any_io_executor executor;
  std::unique_ptr<net::HttpServer> server;
  // 0 until `start` has the server listening; the cookie name and the Host and Origin checks are
  // built from it.
  std::uint16_t port = 0;
  std::string page_bridge;  // inline in our own documents: connects to its own host

  std::string cookie_name() const { return "vantrel_token_" + std::to_string(port); }

  // An exact match with the port included: on port 8080 "localhost:8080" passes, while "localhost"
  // and a missing header do not.
  bool own_host(const std::optional<std::string>& host) const {
    if (!host) return false;
    return *host == "127.0.0.1:" + std::to_string(port) || *host == "localhost:" + std::to_string(port);
  }

  bool allowed_origin(const std::optional<std::string>& origin) const {
    if (!origin) return true;  // not a browser page: the token alone decides
    const std::string p = std::to_string(port);
    if (*origin == "http://127.0.0.1:" + p || *origin == "http://localhost:" + p) return true;
    return std::find(options.extra_origins.begin(), options.extra_origins.end(), *origin) !=
           options.extra_origins.end();
  }

  asio::awaitable<void> handle(net::HttpExchange& exchange);
  asio::awaitable<void> serve_socket(net::HttpExchange& exchange);
};

asio::awaitable<void> BrowserFace::State::handle(net::HttpExchange& exchange) {
  const auto& request = exchange.request();
  const auto query_token = request.query_param("token");
  const bool by_query = query_token && *query_token == options.token;
  // A missing cookie is an empty optional, which equals no token.
  const bool by_cookie = cookie(request, cookie_name()) == options.token;
  // The Host check keeps pages of other names that resolve to this machine out.
  if ((!by_query && !by_cookie) || !own_host(request.header("Host"))) {
    VLOG_WARN(kLog, "refused {} {} from {}: no token", request.method, request.path(), request.peer);
    co_await exchange.respond(net::HttpServerResponse::text(403, "forbidden\n"));
    co_return;
  }
  const std::string path(request.path());
  if (path == kSocketPath) {
    co_await serve_socket(exchange);
    co_return;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    co_await exchange.respond(net::HttpServerResponse::text(405, "method not allowed\n"));
    co_return;
  }

  net::HttpServerResponse response;
  if (path == kBridgePath) {
    // This script carries the full address and the token, so it also connects from a page whose
    // own host is not this server. `page_bridge` has neither: it uses the page's host and depends
    // on the cookie.
    BridgeTransport transport{BridgeTransport::Kind::WebSocket, {}, {},
                              "ws://127.0.0.1:" + std::to_string(port) + std::string(kSocketPath) +
                                  "?token=" + options.token};
    response.body = bridge_script(core->context(), options.window_label, transport);
    response.headers.emplace_back("Content-Type", "text/javascript");
  } else {
    auto served = core->context().assets.serve(path);
    if (!served) {
      co_await exchange.respond(net::HttpServerResponse::text(404, served.error().message + "\n"));
      co_return;
    }
    response.body.assign(served->bytes.begin(), served->bytes.end());
    if (served->content_type == "text/html") response.body = with_bridge(std::move(response.body), page_bridge);
    response.headers.emplace_back("Content-Type", served->content_type);
  }
  // The bridge script contains the token, and no-store keeps it out of the browser's cache.
  response.headers.emplace_back("Cache-Control", "no-store");
  // Scripts, images and the socket of the page are requested without the token in the address, so
  // they would be refused without this cookie.
  if (by_query)
    response.headers.emplace_back("Set-Cookie", cookie_name() + "=" + options.token +
                                                    "; Path=/; HttpOnly; SameSite=Strict");
  // Cleared last, so that HEAD takes the same path as GET and gets the same headers set here.
  if (request.method == "HEAD") response.body.clear();
  co_await exchange.respond(std::move(response));
}

asio::awaitable<void> BrowserFace::State::serve_socket(net::HttpExchange& exchange) {
  const auto& request = exchange.request();
  // The token has been checked by `handle`. The origin is checked as well, because browsers let a
  // page of any site open a WebSocket to this address and may attach cookies to it.
  if (!request.websocket_upgrade || !allowed_origin(request.header("Origin"))) {
    VLOG_WARN(kLog, "refused a page connection from origin {}",
              request.header("Origin").value_or("(none)"));
    co_await exchange.respond(net::HttpServerResponse::text(403, "forbidden\n"));
    co_return;
  }
  auto socket = co_await exchange.accept_websocket();
  if (!socket) co_return;
  auto session = std::make_shared<Session>(executor, *socket);
  runtime::spawn(executor, write_loop(session), "browser page writer", std::string(kLog));
  // The event sink and the reply callbacks hold only this weak pointer: they can outlive the
  // connection, and a late reply then finds no session and is dropped.
  std::weak_ptr<Session> weak = session;
  auto sink = core->add_event_sink([weak](const std::string& name, const std::string& payload) {
    if (auto s = weak.lock())
      s->send(R"({"kind":"event","name":)" + nlohmann::json(name).dump() + R"(,"payload":)" +
              payload + "}");
  });
  const Caller caller{options.window_label, options.window_label};

  for (;;) {
    auto message = co_await session->socket->read();
    if (!message || !*message) break;
    auto call = nlohmann::json::parse((*message)->data, nullptr, false);
    // Without exceptions, a text that is not JSON parses to a discarded value, which is not an
    // object. That test must come first, since `value` throws on anything but an object.
    if (!call.is_object() || call.value("kind", "") != "invoke" || !call.contains("id") ||
        !call["id"].is_number_integer() || !call.contains("cmd") || !call["cmd"].is_string()) {
      VLOG_WARN(kLog, "page sent a message that is not a call: dropped");
      continue;
    }
    const auto id = call["id"].get<std::int64_t>();
    Invoke invoke;
    invoke.command = call["cmd"].get<std::string>();
    // Missing and null arguments both become an empty object, as in the page's own `invoke`.
    auto args = call.contains("args") ? std::move(call["args"]) : nlohmann::json::object();
    if (args.is_null()) args = nlohmann::json::object();
    invoke.args = std::make_shared<const nlohmann::json>(std::move(args));
    // The id goes back unchanged, so replies may come in any order. `json` is inserted as text and
    // must be valid JSON: id 7 with the value "x" gives
    // {"kind":"reply","id":7,"ok":true,"value":"x"}.
    invoke.reply = Reply([weak, id](bool ok, std::string json) {
      if (auto s = weak.lock())
        s->send(R"({"kind":"reply","id":)" + std::to_string(id) + R"(,"ok":)" +
                (ok ? "true" : "false") + R"(,"value":)" + json + "}");
    });
    core->invoke(caller, std::move(invoke));
  }
  // The sink goes first, so that no new events are queued for a finished page; closing the channel
  // then lets the writer end and release its hold on the session.
  core->remove_event_sink(sink);
  session->outgoing.close();
}

Result<std::unique_ptr<BrowserFace>> BrowserFace::start(std::shared_ptr<ShellCore> core,
                                                        asio::any_io_executor executor,
                                                        BrowserFaceOptions options) {
  auto state = std::make_shared<State>();
  state->core = std::move(core);
  state->options = std::move(options);
  if (state->options.token.empty()) state->options.token = random_token();
  state->executor = executor;
  // Built before the port is known, which works because its address is left empty and the page
  // fills in its own host.
  state->page_bridge = bridge_script(state->core->context(), state->options.window_label,
                                     BridgeTransport{BridgeTransport::Kind::WebSocket, {}, {}, {}});

  net::HttpServerOptions server_options;
  server_options.address = "127.0.0.1";  // never beyond this machine
  server_options.port = state->options.port;
  // The state owns the server and the server keeps this handler, so a strong pointer would form a
  // cycle and the state would never be freed. The lock inside the handler holds the state until
  // that request is finished.
  std::weak_ptr<State> weak = state;
  auto server = net::HttpServer::start(
      executor, server_options, [weak](net::HttpExchange& exchange) -> asio::awaitable<void> {
        if (auto s = weak.lock()) co_await s->handle(exchange);
        else co_await exchange.respond(net::HttpServerResponse::text(503, "stopping\n"));
      });
  if (!server) return failf("the page server cannot listen on 127.0.0.1:{}: {}",
                            state->options.port, server.error());
  state->server = std::move(*server);
  // Read back from the server, since with a requested port of 0 the system picks one.
  state->port = state->server->port();
  return std::unique_ptr<BrowserFace>(new BrowserFace(std::move(state)));
}

BrowserFace::BrowserFace(std::shared_ptr<State> state) : state_(std::move(state)) {}

// `stop` may already have been called. It does not reset the server, so the server's own `stop`
// can run twice.
BrowserFace::~BrowserFace() { stop(); }

std::uint16_t BrowserFace::port() const { return state_->port; }
const std::string& BrowserFace::token() const { return state_->options.token; }

std::string BrowserFace::url() const {
  // Opening this address is what gives the browser its cookie.
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/?token=" + state_->options.token;
}

// The same origins that `allowed_origin` accepts by name; a change to one list belongs in the
// other.
std::vector<std::string> BrowserFace::page_origins() const {
  const std::string p = std::to_string(state_->port);
  std::vector<std::string> origins{"http://127.0.0.1:" + p, "http://localhost:" + p};
  origins.insert(origins.end(), state_->options.extra_origins.begin(), state_->options.extra_origins.end());
  return origins;
}

void BrowserFace::stop() {
  if (state_->server) state_->server->stop();
}

}  // namespace vantrel_iphone_lib::shell
