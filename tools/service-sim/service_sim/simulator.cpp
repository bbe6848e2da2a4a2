/*
 * Runs five local HTTPS servers that play the remote services, and lets the owner script their
 * answers and failures. Core::serve takes a request through parse, record, take_fault, then either
 * a scripted reply, the event stream, an archive or route, and last encode, which enciphers the
 * reply and applies the fault's changes. Servers run on the pool's threads while Simulator's
 * methods may be called from elsewhere, so changing state is shared through Core::mutex. An event
 * stream sleeps on a timer between writes and is woken when that state changes. Stopping goes in a
 * fixed order: flag, servers, sleepers, threads, then the server objects.
 */
#include "service_sim/simulator.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "model/json_read.hpp"
#include "net/http_request.hpp"
#include "net/http_server.hpp"
#include "service_sim/scenario.hpp"
#include "utils/crypto.hpp"
#include "utils/runtime.hpp"

namespace service_sim {

namespace asio = boost::asio;
namespace net = vantrel_iphone_lib::net;
namespace crypto = vantrel_iphone_lib::utils::crypto;
namespace services = vantrel_iphone_lib::config::services;
using vantrel_iphone_lib::fail;
using vantrel_iphone_lib::failf;

namespace {

// Errors come back as values instead of exceptions, so a cancelled timer wait simply resumes its
// coroutine and the cleanup after it runs.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kEventsPath = "/events";
constexpr std::string_view kDownloadPrefix = "/download/";

// For these services parse() checks the signature headers, and serve() answers 401 when the check
// fails.
bool is_signed_service(Service s) {
  return s == Service::api || s == Service::management || s == Service::public_service;
}
// For these services parse() deciphers the form field "data" into Request::record. No service is
// in both this group and the signed one.
bool is_encrypted_service(Service s) { return s == Service::account || s == Service::cloud; }

bool same_name(std::string_view a, std::string_view b) { return net::HttpRequest::same_name(a, b); }

// Spoils or restyles hex text after encryption. From "a1b2", odd gives "a1b" (half a byte at the
// end) and not_hex gives "a1g2" (index 4 / 2 = 2). From "abcd", mixed gives "AbCd", since only
// even positions are raised. Upper and mixed still decode to the same bytes; empty text stays
// empty.
std::string transform_hex(std::string hex, Fault::Hex how) {
  switch (how) {
    case Fault::Hex::as_is: break;
    case Fault::Hex::odd:
      if (!hex.empty()) hex.pop_back();
      break;
    case Fault::Hex::not_hex:
      if (!hex.empty()) hex[hex.size() / 2] = 'g';
      break;
    case Fault::Hex::upper:
      for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      break;
    case Fault::Hex::mixed:
      for (std::size_t i = 0; i < hex.size(); i += 2) hex[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
      break;
  }
  return hex;
}

}  // namespace

// ---------------------------------------------------------------- request and reply helpers

std::optional<std::string> Request::header(std::string_view name) const { return net::find_header(headers, name); }

// Parses the part of the target after the first '?' on each call. With a repeated name the first
// value wins; no '?' or no such name gives nullopt.
std::optional<std::string> Request::query(std::string_view name) const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  for (auto& [k, v] : parse_form(std::string_view(target).substr(q + 1)))
    if (k == name) return v;
  return std::nullopt;
}

// Looks only at the form that parse() fills for a URL-encoded body, so the fields of a multipart
// body are not found here. The first of repeated names wins.
std::optional<std::string> Request::field(std::string_view name) const {
  for (const auto& [k, v] : form)
    if (k == name) return v;
  return std::nullopt;
}

// Gives a value only when deciphering produced a JSON object holding a string under this name. A
// number or null counts as absent, so a handler needs no type check of its own.
std::optional<std::string> Request::record_text(std::string_view name) const {
  if (!record || !record->is_object()) return std::nullopt;
  auto it = record->find(name);
  if (it == record->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Reply Reply::text(unsigned status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// Builds the plain JSON only; encode() later enciphers the whole object and wraps it as {"data":
// "<hex>"}.
Reply Reply::data(std::uint32_t code, std::string msg, nlohmann::ordered_json data) {
  Reply r;
  r.kind = Kind::data_result;
  r.json = nlohmann::ordered_json::object();
  r.json["code"] = code;
  r.json["msg"] = std::move(msg);
  r.json["data"] = std::move(data);
  return r;
}

// The plaintext travels beside the JSON. The null "result" reserves the key's place in the ordered
// object, and encode() overwrites it with the enciphered text in base64.
Reply Reply::api(std::string plaintext) {
  Reply r;
  r.kind = Kind::api_result;
  r.json = nlohmann::ordered_json::object();
  r.json["code"] = 200;
  r.json["msg"] = "success";
  r.json["result"] = nullptr;
  r.result = std::move(plaintext);
  return r;
}

std::vector<Service> all_services() {
  return {Service::account, Service::cloud, Service::api, Service::management, Service::public_service};
}

std::optional<Service> service_from_name(std::string_view name) {
  for (auto s : all_services())
    if (services::setting_name(s) == name) return s;
  return std::nullopt;
}

// ---------------------------------------------------------------- the core

// One open "/events" stream: the handler's loop waits on `timer`; others wake it by cancelling
// the timer on the stream's strand.
struct EventStream {
  // The executor that the stream's coroutine runs on. The timer may be touched only from here,
  // because Asio timers are not thread-safe.
  asio::any_io_executor strand;
  std::shared_ptr<asio::steady_timer> timer;
  std::deque<std::string> pushed;  // under Core::mutex
  // Like pushed, the flags and cut are changed and read under Core::mutex; the stream's loop acts
  // on them at its next round.
  bool dropped = false;
  std::string cut;  // written as the start of a chunk that never ends before the drop
  bool ended = false;

  // Callable from any thread. The posted function holds its own reference to the timer, so the
  // timer outlives the stream if that ends first.
  void wake() {
    asio::post(strand, [t = timer] { t->cancel(); });
  }
};

struct Core : std::enable_shared_from_this<Core> {
  SimOptions options;
  Material material;
  std::string ca_file;
  bool owns_ca_file = false;
  vantrel_iphone_lib::runtime::ThreadPoolContext pool;
  std::map<Service, std::unique_ptr<net::HttpServer>> servers;

  // Not recursive, and held while route handlers and with_scenario edits run. Such a callback must
  // use the Scenario it is given and must not call Simulator methods that lock, or it would
  // deadlock.
  mutable std::mutex mutex;
  // Keyed by service and path. A path ending in "*" is a prefix route, tried only when no exact
  // path matches.
  std::map<std::pair<Service, std::string>, Handler> routes;
  Scenario scenario;
  std::map<std::pair<Service, std::string>, Fault> faults;
  // How many further connections each service's admit callback turns away.
  std::map<Service, int> refusals;
  // Made on first use and never replaced afterwards, so the pointer reply_key() hands out stays
  // valid after the lock is released.
  std::optional<KeyPair> other_key;
  EventsScript script;
  std::set<std::shared_ptr<EventStream>> streams;
  bool events_stalled = false;
  std::map<std::string, std::string> archives;
  std::deque<RequestRecord> records;
  std::uint64_t next_id = 1;
  std::set<std::shared_ptr<asio::steady_timer>> waits;  // delays and stalls, cancelled at stop
  bool stopped = false;

  std::string base_url(Service s) const {
    auto it = servers.find(s);
    return fmt::format("https://127.0.0.1:{}", it == servers.end() ? 0 : it->second->port());
  }

  // Picks the fault for one request and uses up one of its times. The exact path is tried before
  // "*", and a fault for another method is passed over, so the wildcard can still apply. With
  // times = 2 the first request leaves 1 and the second reaches 0 and erases the entry; a fault
  // that starts at 0 stays until cleared or replaced.
  std::optional<Fault> take_fault(Service service, const std::string& path, const std::string& method) {
    std::lock_guard lock(mutex);
    for (const auto& key : {std::pair{service, path}, std::pair{service, std::string("*")}}) {
      auto it = faults.find(key);
      if (it == faults.end()) continue;
      if (!it->second.method.empty() && it->second.method != method) continue;
      // Copied first, because the erase below would destroy the entry.
      Fault f = it->second;
      if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  // Stores the request before any answer exists and returns the id that answered() needs to
  // complete it. The oldest records go once record_limit is passed; ids keep counting and are not
  // reused.
  std::uint64_t record(const Request& request) {
    std::lock_guard lock(mutex);
    RequestRecord r;
    r.id = next_id++;
    r.received = SystemClock::now();
    r.request = request;
    records.push_back(std::move(r));
    while (records.size() > options.record_limit) records.pop_front();
    return records.back().id;
  }

  void answered(std::uint64_t id, unsigned status, const std::string& body) {
    std::lock_guard lock(mutex);
    // Searches from the newest, where a request in progress usually is. When the record was
    // trimmed or taken away meanwhile, nothing is written.
    for (auto it = records.rbegin(); it != records.rend(); ++it)
      if (it->id == id) {
        it->answered = SystemClock::now();
        it->status = status;
        it->reply = body;
        return;
      }
  }

  // Waits `duration` (a stall: until the simulator stops).
  asio::awaitable<void> wait(std::chrono::milliseconds duration) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mutex);
      // The check and the insert share one lock with stop(): either stop() finds this timer in
      // waits and cancels it, or the flag is seen here and no wait begins.
      if (stopped) co_return;
      waits.insert(timer);
    }
    timer->expires_after(duration);
    co_await timer->async_wait(kTuple);
    std::lock_guard lock(mutex);
    waits.erase(timer);
  }

  // The key pair for enciphering replies. The wrong one is generated only when a fault first asks
  // for it, and the lock keeps two requests from both making it.
  Result<const KeyPair*> reply_key(bool other) {
    if (!other) return &material.account_reply;
    std::lock_guard lock(mutex);
    if (!other_key) {
      auto made = KeyPair::generate();
      if (!made) return std::unexpected(made.error());
      other_key = std::move(*made);
    }
    return &*other_key;
  }

  // The body an encrypted or enciphered reply becomes, with the fault's changes.
  Result<std::string> encode(const Reply& reply, const std::optional<Fault>& fault) {
    bool other = fault && fault->other_key;
    // Shortens the cipher bytes before they become text. With cipher_bytes = 100, a 256-byte
    // cipher leaves 100 bytes, or 200 hex digits. A limit at or above the size changes nothing.
    auto cut = [&](std::string cipher) {
      if (fault && fault->cipher_bytes && *fault->cipher_bytes < cipher.size()) cipher.resize(*fault->cipher_bytes);
      return cipher;
    };
    if (reply.kind == Reply::Kind::data_result) {
      auto key = reply_key(other);
      if (!key) return std::unexpected(key.error());
      // Uses the public half; program_settings() gives the program the matching private half. With
      // other_key set, the halves do not belong together and the program cannot decipher the
      // reply.
      auto cipher = encrypt_blocks(vantrel_iphone_lib::model::json_read::dump(reply.json), (*key)->public_pkcs1);
      if (!cipher) return std::unexpected(cipher.error());
      auto hex = transform_hex(crypto::hex_encode(cut(std::move(*cipher))), fault ? fault->hex : Fault::Hex::as_is);
      nlohmann::ordered_json body;
      body["data"] = hex;
      return body.dump();
    }
    if (reply.kind == Reply::Kind::api_result) {
      const KeyPair* pair = &material.api_reply;
      if (other) {
        auto key = reply_key(true);
        if (!key) return std::unexpected(key.error());
        pair = *key;
      }
      auto key = crypto::RsaKey::parse(pair->public_pkcs1, crypto::KeyForm::pkcs1_public, "api reply key");
      if (!key) return std::unexpected(key.error());
      // The result goes through one encrypt call, without the block splitting that data replies
      // get. The fault's hex setting has no effect here, as the outcome is base64.
      auto block = key->encrypt(reply.result);
      if (!block) return std::unexpected(block.error());
      auto json = reply.json;
      json["result"] = crypto::base64_encode(cut(std::move(*block)));
      return json.dump();
    }
    // Other kinds go out as they are; a fault's key, cipher length and hex settings do not touch
    // them.
    return reply.body;
  }

  // Turns the raw exchange into the Request that handlers and records see. Trouble in the body
  // does not refuse the request: a bad multipart body leaves parts empty, and a failed decipher or
  // JSON parse leaves its message in record_error.
  Request parse(Service service, const net::HttpServerRequest& in, std::string body) {
    Request r;
    r.service = service;
    r.method = in.method;
    r.target = in.target;
    r.path = std::string(in.path());
    r.headers = in.headers;
    r.body = std::move(body);
    auto type = r.header("Content-Type").value_or("");
    auto semicolon = type.find(';');
    // Parameters such as "; charset=utf-8" are cut off before comparing. Without a semicolon the
    // position is npos and substr keeps the whole type.
    if (same_name(std::string_view(type).substr(0, semicolon), "application/x-www-form-urlencoded")) {
      r.form = parse_form(r.body);
    } else if (auto boundary = multipart_boundary(type)) {
      auto parts = parse_multipart(r.body, *boundary);
      if (parts) r.parts = std::move(*parts);
    }
    if (is_encrypted_service(service)) {
      if (auto data = r.field("data")) {
        // The program enciphers with the public half of account_request, so the private half opens
        // it here.
        auto plain = decrypt_blocks(*data, material.account_request.private_pkcs1);
        if (!plain) {
          r.record_error = plain.error().message;
        } else {
          auto json = vantrel_iphone_lib::model::json_read::parse(*plain);
          if (json)
            r.record = std::move(*json);
          else
            r.record_error = json.error().message;
        }
      }
    }
    // Left unset for the other services, so that serve() can tell "not checked" from "checked and
    // wrong".
    if (is_signed_service(service)) r.signature_ok = check_signature(r.headers, material.signing_constant).has_value();
    return r;
  }

  // Runs the handler with the mutex held, so it has the scenario to itself and other requests wait
  // for it; handlers should be quick. Prefix routes are tried in map order and the first match
  // wins: "/a*" comes before "/a/b*" because '*' sorts before '/', so the shorter one takes
  // "/a/b/c".
  Reply route(const Request& request) {
    std::lock_guard lock(mutex);
    auto it = routes.find({request.service, request.path});
    if (it == routes.end()) {
      // Prefix routes end with "*".
      for (auto& [key, handler] : routes)
        if (key.first == request.service && key.second.ends_with('*') &&
            request.path.starts_with(std::string_view(key.second).substr(0, key.second.size() - 1)))
          return handler(request, scenario);
      // An unknown path here still gets an enciphered success reply with null data; on the other
      // services it is a 404.
      if (request.service == Service::account || request.service == Service::cloud)
        return Reply::data(100000, "success");
      return Reply::text(404, R"({"code":404,"msg":"not found"})");
    }
    return it->second(request, scenario);
  }

  asio::awaitable<void> serve_events(net::HttpExchange& exchange, std::uint64_t id);
  asio::awaitable<void> serve(Service service, net::HttpExchange& exchange);
};

// Answers one request. The order of the steps decides what a test observes: recording comes before
// faults, so a dropped or stalled request is still listed, and scripted fault replies come before
// routing and the signature check.
asio::awaitable<void> Core::serve(Service service, net::HttpExchange& exchange) {
  auto body = co_await exchange.body();
  if (!body) co_return;
  auto request = parse(service, exchange.request(), std::string(*body));
  auto id = record(request);
  auto fault = take_fault(service, request.path, request.method);
  if (fault && fault->close) {
    exchange.drop();
    co_return;
  }
  if (fault && fault->stall) {
    co_await wait(std::chrono::hours(24));
    exchange.drop();
    co_return;
  }
  // A delay only postpones; the same fault's status, body, cipher changes or truncation still
  // apply afterwards.
  if (fault && fault->delay.count() > 0) co_await wait(fault->delay);

  Reply reply;
  if (fault && (fault->status || fault->body)) {
    // Status 0 means not set. A fault with only a body is sent as 200, and one with only a status
    // has an empty body.
    reply = Reply::text(fault->status ? fault->status : 200, fault->body.value_or(""), "text/plain; charset=utf-8");
  } else if (service == Service::account && request.path == kEventsPath) {
    // Chosen before route(), so a handler registered for this path on the account service is not
    // reached.
    co_await serve_events(exchange, id);
    co_return;
  } else if (service == Service::api && request.path.starts_with(kDownloadPrefix) && request.method == "GET") {
    // Archives are served before the signature test below, so a download needs no signature. The
    // reply copies the bytes, and the lock is released before they are sent.
    std::lock_guard lock(mutex);
    auto it = archives.find(request.path.substr(kDownloadPrefix.size()));
    reply = it == archives.end() ? Reply::text(404, "no such archive", "text/plain")
                                 : Reply::text(200, it->second, "application/zip");
  } else if (request.signature_ok && !*request.signature_ok) {
    reply = Reply::text(401, R"({"code":401,"msg":"签名错误"})");
  } else {
    // An exception from a handler becomes a 500 reply instead of leaving the coroutine; unwinding
    // releases the mutex that route() holds.
    try {
      reply = route(request);
    } catch (const std::exception& e) {
      reply = Reply::text(500, fmt::format(R"({{"code":500,"msg":"{}"}})", e.what()));
    }
  }
  auto encoded = encode(reply, fault);
  // When enciphering fails, the error text itself is sent as a plain 500.
  if (!encoded) reply = Reply::text(500, encoded.error().message, "text/plain"), encoded = reply.body;

  net::HttpHeaderList headers;
  headers.emplace_back("Content-Type", reply.content_type);
  // Noted before sending, so the record holds the whole encoded body even when the connection is
  // then cut part way.
  answered(id, reply.status, *encoded);
  // With truncate = 10 and a 50-byte body, the head says 50, ten bytes follow and the connection
  // drops. A limit not below the body's size leads to a normal reply.
  if (fault && fault->truncate && *fault->truncate < encoded->size()) {
    // The head promises the whole body; the connection ends part way.
    headers.emplace_back("Content-Length", std::to_string(encoded->size()));
    if (co_await exchange.start_stream(reply.status, headers, false))
      co_await exchange.write(std::string_view(*encoded).substr(0, *fault->truncate));
    exchange.drop();
    co_return;
  }
  net::HttpServerResponse response;
  response.status = reply.status;
  response.headers = std::move(headers);
  response.body = std::move(*encoded);
  co_await exchange.respond(std::move(response));
}

// Each round of the loop takes the state under the lock, writes without it, then sleeps until the
// next chunk is due or wake() cancels the timer. Script steps go first, then heartbeats; pushed
// chunks go out ahead of either.
asio::awaitable<void> Core::serve_events(net::HttpExchange& exchange, std::uint64_t id) {
  auto strand = co_await asio::this_coro::executor;
  auto stream = std::make_shared<EventStream>();
  stream->strand = strand;
  stream->timer = std::make_shared<asio::steady_timer>(strand);
  EventsScript plan;
  {
    std::lock_guard lock(mutex);
    if (stopped) co_return;
    // The stream plays its own copy, so a script set later reaches only streams opened after that.
    plan = script;
    streams.insert(stream);
  }
  auto forget = [&] {
    std::lock_guard lock(mutex);
    streams.erase(stream);
  };
  net::HttpHeaderList headers;
  headers.emplace_back("Content-Type", "text/event-stream");
  headers.emplace_back("Cache-Control", "no-cache");
  answered(id, 200, "");
  if (!co_await exchange.start_stream(200, headers, true)) {
    forget();
    co_return;
  }
  using Clock = std::chrono::steady_clock;
  std::size_t step = 0;
  // Time of the latest write; pauses count from it. With steps of 100 ms and 200 ms, chunks go out
  // at about 100 and 300 ms. A chunk pushed at 50 ms moves the first step to about 150.
  auto last = Clock::now();
  for (;;) {
    std::deque<std::string> pending;
    bool stalled = false;
    std::optional<std::string> drop_after;  // set: drop the connection after writing this much of a chunk
    {
      std::lock_guard lock(mutex);
      // Dropping and ending are tested before stalling, so a stalled stream can still be closed.
      // The stream leaves the set here, under the same lock.
      if (stream->dropped || stopped) {
        streams.erase(stream);
        // At stop the text is empty, so no partial chunk is written and the connection is just
        // dropped.
        drop_after = stopped ? std::string() : stream->cut;
      } else if (stream->ended) {
        streams.erase(stream);
        co_return;  // the server ends the chunked body in order
      } else {
        stalled = events_stalled;
        // During a stall the pushed chunks stay queued and go out together once it is lifted.
        if (!stalled) pending.swap(stream->pushed);
      }
    }
    if (drop_after) {
      if (!drop_after->empty()) (void)co_await exchange.write_cut_chunk(*drop_after);
      exchange.drop();
      co_return;
    }
    bool failed = false;
    for (const auto& chunk : pending) {
      if (!co_await exchange.write(chunk)) {
        failed = true;
        break;
      }
      last = Clock::now();
    }
    if (failed) break;
    std::optional<Clock::time_point> due;
    std::string chunk;
    // When the steps are used up and no heartbeat is set, due stays empty and the stream sends
    // only what is pushed.
    if (step < plan.steps.size()) {
      due = last + plan.steps[step].pause;
      chunk = plan.steps[step].chunk;
    } else if (plan.heartbeat.count() > 0) {
      due = last + plan.heartbeat;
      chunk = plan.heartbeat_chunk;
    }
    if (!stalled && due && Clock::now() >= *due) {
      if (!co_await exchange.write(chunk)) break;
      last = Clock::now();
      if (step < plan.steps.size()) ++step;
      // Goes round again without sleeping, so that a drop, end or stall set during the write is
      // seen before the next chunk.
      continue;
    }
    if (stalled || !due)
      stream->timer->expires_after(std::chrono::hours(24));
    else
      stream->timer->expires_at(*due);
    // The outcome is ignored on purpose: expiry and cancellation both just start another round,
    // which reads the state afresh.
    co_await stream->timer->async_wait(kTuple);
  }
  // Reached after a failed write, when the client has gone; the other exits have already removed
  // the stream.
  forget();
}

// ---------------------------------------------------------------- the simulator

Simulator::Simulator(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Simulator::~Simulator() { stop(); }

// Builds everything in dependency order: keys, scenario, authority file, threads, servers, then
// the routes. An error at any of the checked steps returns no simulator.
vantrel_iphone_lib::Result<std::unique_ptr<Simulator>> Simulator::start(SimOptions options) {
  auto core = std::make_shared<Core>();
  if (options.material) {
    // Taken out before the options are moved into the core, so the core keeps the material in one
    // place only.
    core->material = std::move(*options.material);
    options.material.reset();
  } else {
    auto made = Material::generate();
    if (!made) return std::unexpected(made.error());
    core->material = std::move(*made);
  }
  core->options = std::move(options);
  core->scenario = Scenario::make_default();
  // The program's HTTPS client reads trusted authorities from a file.
  core->ca_file = core->options.ca_file;
  if (core->ca_file.empty()) {
    auto folder = std::filesystem::temp_directory_path();
    std::string pattern = (folder / "service-sim-ca-XXXXXX").string();
    // mkstemp creates the file and replaces the X's in pattern itself, which then holds the real
    // name. The descriptor is not needed, as the certificate is written by path.
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return fail("no temporary file for the certificate authority");
    ::close(fd);
    core->ca_file = pattern;
    core->owns_ca_file = true;
  }
  if (auto written = write_private_file(core->ca_file, core->material.ca_certificate); !written)
    return std::unexpected(written.error());

  // A thread count of 0 still gives one thread, without which no request would be served.
  core->pool.start(std::max(1u, core->options.threads));
  std::weak_ptr<Core> weak = core;
  for (auto service : all_services()) {
    net::HttpServerOptions o;
    o.address = core->options.address;
    auto port = core->options.ports.find(service);
    // Port 0 lets the system choose a free port; base_url() reads back the one chosen.
    o.port = port == core->options.ports.end() ? 0 : port->second;
    o.body_limit = 64 * 1024 * 1024;
    // One request per connection, so that what happens to connections (refusals) meets the next
    // request for sure instead of a connection kept from the last one.
    o.keep_alive = false;
    // The server's own certificate must come first in the chain, followed by the authority that
    // signed it.
    o.tls = net::TlsIdentity{core->material.server_certificate + core->material.ca_certificate,
                             core->material.server_private_key};
    // The core owns the server, which holds this callback, so a shared pointer here would form a
    // cycle and keep both alive. A service without an entry gets a count of 0, which admits the
    // connection.
    o.admit = [weak, service] {
      auto c = weak.lock();
      if (!c) return false;
      std::lock_guard lock(c->mutex);
      auto& left = c->refusals[service];
      if (left <= 0) return true;
      --left;
      return false;
    };
    // The handlers hold the core by a plain pointer: a suspended one (a stall, an event stream) must
    // not keep it alive, or the threads' context that holds the handler would never be freed. The
    // core outlives them: stop() ends the threads before the core goes.
    Core* raw = core.get();
    auto server = net::HttpServer::start(core->pool.executor(), o, [raw, service](net::HttpExchange& ex) {
      return raw->serve(service, ex);
    });
    if (!server) {
      core->servers.clear();
      core->pool.stop();
      return failf("{} service: {}", services::setting_name(service), server.error().message);
    }
    core->servers.emplace(service, std::move(*server));
  }
  // Has to wait until the account server runs, because the port may be known only then.
  core->scenario.image_base = core->base_url(Service::account) + "/ticket-images/";
  std::unique_ptr<Simulator> sim(new Simulator(core));
  install_default_routes(*sim);
  return sim;
}

// A second call does nothing. The flag is set in the same locked section that copies the sleepers,
// so no stream or wait can register unseen afterwards. The servers are cleared only after the pool
// has stopped, since suspended handlers still refer to them.
void Simulator::stop() {
  if (!core_) return;
  std::vector<std::shared_ptr<EventStream>> streams;
  std::vector<std::shared_ptr<asio::steady_timer>> waits;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopped) return;
    core_->stopped = true;
    streams.assign(core_->streams.begin(), core_->streams.end());
    waits.assign(core_->waits.begin(), core_->waits.end());
  }
  for (auto& [service, server] : core_->servers) server->stop();
  for (auto& s : streams) s->wake();
  // Posted to the timer's own executor, since cancelling from this thread could race with the
  // coroutine using it.
  for (auto& t : waits) asio::post(t->get_executor(), [t] { t->cancel(); });
  core_->pool.stop();
  core_->servers.clear();
  // Only a file that start() created is removed; one named by the caller stays.
  if (core_->owns_ca_file) std::filesystem::remove(core_->ca_file);
}

const Material& Simulator::material() const { return core_->material; }
// Throws std::out_of_range after stop(), when the servers are gone; base_url() gives port 0
// instead.
std::uint16_t Simulator::port(Service service) const { return core_->servers.at(service)->port(); }
std::string Simulator::base_url(Service service) const { return core_->base_url(service); }
asio::any_io_executor Simulator::executor() const { return core_->pool.executor(); }

// The program's side of each key pair: the public half for what it sends, the private halves for
// the replies it reads. The API reply key is passed as PKCS#8, the other private keys as PKCS#1.
services::Settings Simulator::program_settings() const {
  services::Settings s;
  s.account = base_url(Service::account);
  s.cloud = base_url(Service::cloud);
  s.api = base_url(Service::api);
  s.management = base_url(Service::management);
  s.public_service = base_url(Service::public_service);
  s.ca_file = core_->ca_file;
  const auto& m = core_->material;
  s.account_request_public_key = m.account_request.public_pkcs1;
  s.account_reply_private_key = m.account_reply.private_pkcs1;
  s.api_reply_private_key = m.api_reply.private_pkcs8;
  s.token_cache_private_key = m.account_request.private_pkcs1;
  s.request_signing_constant = m.signing_constant;
  s.computer_identity_constant = m.identity_constant;
  return s;
}

// Writes its own copy of the authority beside the settings file, so the settings do not depend on
// the temporary file that stop() removes. Making the path absolute gives a bare file name a parent
// folder.
vantrel_iphone_lib::Result<void> Simulator::write_settings(const std::string& path) {
  auto folder = std::filesystem::absolute(path).parent_path();
  auto ca = (folder / "service-sim-ca.pem").string();
  if (auto written = write_private_file(ca, core_->material.ca_certificate); !written) return written;
  std::map<Service, std::string> addresses;
  for (auto s : all_services()) addresses[s] = base_url(s);
  return write_private_file(path, settings_toml(core_->material, addresses, ca));
}

// Replaces any handler already set for the same service and path, including a default one.
void Simulator::set_route(Service service, std::string path, Handler handler) {
  std::lock_guard lock(core_->mutex);
  core_->routes[{service, std::move(path)}] = std::move(handler);
}

void Simulator::with_scenario(const std::function<void(Scenario&)>& edit) {
  std::lock_guard lock(core_->mutex);
  edit(core_->scenario);
}

// One fault per service and path: a new one replaces the old with whatever times it had left. The
// path "*" covers requests that no exact entry takes.
void Simulator::set_fault(Service service, std::string path, Fault fault) {
  std::lock_guard lock(core_->mutex);
  core_->faults[{service, std::move(path)}] = std::move(fault);
}

void Simulator::clear_faults() {
  std::lock_guard lock(core_->mutex);
  core_->faults.clear();
  core_->refusals.clear();
}

// Sets the number rather than adding to it, so 0 ends the refusals. As each connection carries one
// request, a count of 2 refuses the next two connection attempts.
void Simulator::refuse_connections(Service service, int count) {
  std::lock_guard lock(core_->mutex);
  core_->refusals[service] = count;
}

void Simulator::set_events_script(EventsScript script) {
  std::lock_guard lock(core_->mutex);
  core_->script = std::move(script);
}

namespace {

// Changes every open stream under the lock, then wakes them; how many there were.
std::size_t for_each_stream(Core& core, const std::function<void(EventStream&)>& change) {
  std::vector<std::shared_ptr<EventStream>> streams;
  {
    std::lock_guard lock(core.mutex);
    for (auto& s : core.streams) change(*s);
    // The copies keep the streams alive for the wake-up below, which runs without the lock.
    streams.assign(core.streams.begin(), core.streams.end());
  }
  for (auto& s : streams) s->wake();
  return streams.size();
}

}  // namespace

// Every open stream gets its own copy of the chunk. The count is of streams it was queued for, not
// of completed writes.
std::size_t Simulator::push_event(std::string chunk) {
  return for_each_stream(*core_, [&](EventStream& s) { s.pushed.push_back(chunk); });
}

std::size_t Simulator::drop_event_streams(std::string cut) {
  return for_each_stream(*core_, [&](EventStream& s) {
    s.dropped = true;
    s.cut = cut;
  });
}

// Ends the body in order, unlike a drop. Chunks still queued when the loop sees the flag are not
// sent.
std::size_t Simulator::end_event_streams() {
  return for_each_stream(*core_, [](EventStream& s) { s.ended = true; });
}

void Simulator::stall_event_streams(bool stalled) {
  {
    std::lock_guard lock(core_->mutex);
    core_->events_stalled = stalled;
  }
  for_each_stream(*core_, [](EventStream&) {});  // wakes them to see it
}

// A stream counts from just before its head is sent until its loop notices the end, so the number
// can lag shortly behind a drop.
std::size_t Simulator::open_event_streams() const {
  std::lock_guard lock(core_->mutex);
  return core_->streams.size();
}

void Simulator::add_archive(std::string name, std::string bytes) {
  std::lock_guard lock(core_->mutex);
  core_->archives[std::move(name)] = std::move(bytes);
}

// The name is appended as it stands and looked up by the same text, so it should need no URL
// escaping.
std::string Simulator::archive_url(const std::string& name) const {
  return base_url(Service::api) + std::string(kDownloadPrefix) + name;
}

std::vector<RequestRecord> Simulator::requests(std::optional<Service> service) const {
  std::lock_guard lock(core_->mutex);
  std::vector<RequestRecord> out;
  for (const auto& r : core_->records)
    if (!service || r.request.service == *service) out.push_back(r);
  return out;
}

// Copies and empties under one lock, so no request is lost or returned twice between calls. One
// still being answered is returned without its status and reply, which are not filled in later.
std::vector<RequestRecord> Simulator::take_requests() {
  std::lock_guard lock(core_->mutex);
  std::vector<RequestRecord> out(core_->records.begin(), core_->records.end());
  core_->records.clear();
  return out;
}

void Simulator::clear_records() {
  std::lock_guard lock(core_->mutex);
  core_->records.clear();
}

// Polls every 5 ms, and looks at least once even with a limit of 0. It counts requests received,
// which may not be answered yet, and only those still in the records: trimmed, taken or cleared
// ones no longer count.
bool Simulator::wait_for_requests(Service service, const std::string& path, std::size_t count,
                                  std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::size_t seen = 0;
    {
      std::lock_guard lock(core_->mutex);
      for (const auto& r : core_->records)
        if (r.request.service == service && r.request.path == path) ++seen;
    }
    if (seen >= count) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace service_sim
