// The app-lookup service the app list asks for icons: GET /lookup?bundleId=<id> answers the
// icon address of an app that some simulated phone has installed, and /icon/<id>.png serves it.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "phone_sim/core.hpp"

namespace phone_sim {

namespace net = vantrel_iphone_lib::net;
using json = nlohmann::json;

namespace {

// Copies the phone pointers under the core mutex, then locks the phones one by one, so the two
// kinds of lock are not held together. The plugged flag is not looked at: an app on an unplugged
// phone still counts.
bool installed_anywhere(Core& core, const std::string& bundle) {
  std::vector<std::shared_ptr<Phone>> all;
  {
    std::lock_guard lock(core.mutex);
    for (auto& [udid, p] : core.phones) all.push_back(p);
  }
  for (auto& p : all) {
    std::lock_guard lock(p->mutex);
    for (const auto& app : p->state.apps)
      if (app.bundle_id == bundle) return true;
  }
  return false;
}

// The answer is worked out before the first co_await, and the strong core pointer lives just
// inside the block that needs it, so a slow client does not keep the core alive. A request that no
// branch takes, such as a POST, keeps the 404.
asio::awaitable<void> serve_lookup(std::weak_ptr<Core> weak_core, net::HttpExchange& ex) {
  const auto& req = ex.request();
  AgentRecord record;
  record.time = SystemClock::now();
  record.udid = "lookup";
  record.method = req.method;
  record.target = req.target;
  record.route = std::string(req.path());
  record.headers = req.headers;
  std::optional<AgentFault> fault;
  std::uint16_t port = 0;
  net::HttpServerResponse answer = net::HttpServerResponse::json(404, R"({"errorMessage":"Invalid request"})");
  if (auto core = weak_core.lock()) {
    fault = core->take_agent_fault("lookup", record.method, record.route);
    {
      std::lock_guard lock(core->mutex);
      port = core->lookup_port;
    }
    if (!fault && req.method == "GET" && record.route == "/lookup") {
      auto bundle = req.query_param("bundleId").value_or("");
      json results = json::array();
      if (!bundle.empty() && installed_anywhere(*core, bundle))
        results.push_back({{"bundleId", bundle}, {"artworkUrl60", fmt::format("http://127.0.0.1:{}/icon/{}.png", port, bundle)}});
      answer = net::HttpServerResponse::json(200, json{{"resultCount", results.size()}, {"results", results}}.dump());
    } else if (!fault && req.method == "GET" && record.route.starts_with("/icon/") && record.route.ends_with(".png")) {
      // 10 is the length of "/icon/" plus ".png". The two cannot overlap, so the difference stays
      // at zero or above; the 27 characters of "/icon/com.example.notes.png" leave 17 for the
      // bundle.
      auto bundle = record.route.substr(6, record.route.size() - 10);
      Canvas icon(60, 60, colour_for(bundle));
      // Up to four characters after the last dot, "note" for com.example.notes. Without a dot,
      // npos + 1 wraps to 0 and the name is taken from its start.
      icon.text(6, 22, bundle.substr(bundle.rfind('.') + 1).substr(0, 4), 3, Rgb{255, 255, 255});
      answer = net::HttpServerResponse::text(200, encode_png(icon), "image/png");
    }
  }
  if (fault) {
    co_await answer_fault(ex, *fault, std::move(record), weak_core);
    co_return;
  }
  record.status = answer.status;
  // Recorded before the reply goes out, so a client that has its answer can already find the
  // request.
  if (auto core = weak_core.lock()) core->record_request(std::move(record));
  co_await ex.respond(std::move(answer));
}

}  // namespace

vantrel_iphone_lib::Result<void> Core::start_lookup(std::uint16_t port) {
  // The core owns the server, so a strong pointer in the handler would form a cycle.
  std::weak_ptr<Core> weak = weak_from_this();
  net::HttpServerOptions opt;
  opt.address = options.address;
  opt.port = port;
  auto server = net::HttpServer::start(executor(), opt, [weak](net::HttpExchange& ex) { return serve_lookup(weak, ex); });
  if (!server) return std::unexpected(server.error());
  std::lock_guard lock(mutex);
  lookup_port = (*server)->port();
  lookup = std::move(*server);
  return {};
}

}  // namespace phone_sim
