#pragma once
// The maker's five web services, simulated on 127.0.0.1 over HTTPS, for tests, demos and
// scripts/run.sh.
//
// Each service listens on a port of its own with a certificate for 127.0.0.1 and localhost from
// a certificate authority made for the run (Material). The API, management and public services
// check the four signed headers; the account and cloud services decrypt the `data` field of their
// requests and encrypt their replies; the API service enciphers the results of its version checks.
// What each path answers comes from a route table (service, path → handler) over a scenario; a
// handler sees the request already parsed (form, multipart parts, decrypted record) and answers
// plain text, a DataResult to encrypt, or an API result to encipher. Faults can be set per path,
// every request is recorded, the account service's "/events" stream follows a script, and update
// archives are served from GET "/download/<name>" on the API service. Every connection carries
// one request ("Connection: close"), so refusals and faults meet the next request for sure.
//
//   auto sim = service_sim::Simulator::start({});
//   vantrel_iphone_lib::config::services::use_settings(sim->program_settings());
//   ... the program's requests ...
//   sim->requests(Service::account);   // what arrived

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "config/services.hpp"
#include "net/http_types.hpp"
#include "service_sim/material.hpp"
#include "service_sim/wire.hpp"
#include "utils/error.hpp"

namespace service_sim {

using SystemClock = std::chrono::system_clock;
struct Scenario;

// A request as a handler sees it.
struct Request {
  Service service = Service::account;
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  vantrel_iphone_lib::net::HttpHeaderList headers;  // in the order received
  std::string body;
  FormPairs form;               // an application/x-www-form-urlencoded body
  std::vector<Part> parts;      // a multipart/form-data body
  // The account and cloud services: the `data` field decrypted and read as JSON, or why not.
  std::optional<nlohmann::json> record;
  std::optional<std::string> record_error;
  // The API, management and public services: whether the signed headers check out.
  std::optional<bool> signature_ok;

  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> query(std::string_view name) const;
  std::optional<std::string> field(std::string_view name) const;  // a form field
  // A member of the record, as text (none when absent or not a text).
  std::optional<std::string> record_text(std::string_view name) const;
};

// What a handler answers.
struct Reply {
  enum class Kind {
    plain,        // `body` as it is
    data_result,  // `json` encrypted for the account layer: {"data":"<hex>"}
    api_result,   // `json` with its member "result" replaced by the encipherment of `result`
  };
  Kind kind = Kind::plain;
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  nlohmann::ordered_json json;
  std::string result;  // the API result's plaintext

  static Reply text(unsigned status, std::string body, std::string content_type = "application/json");
  // A DataResult {code, msg, data}; data null leaves `data` out when `omit_null_data`.
  static Reply data(std::uint32_t code, std::string msg, nlohmann::ordered_json data = nullptr);
  // {"code":200,"msg":"success","result":"<base64 of one RSA block>"} around the plaintext.
  static Reply api(std::string plaintext);
};

using Handler = std::function<Reply(const Request&, Scenario&)>;

// What a path does instead of (or before) answering.
struct Fault {
  std::string method;                       // empty: any method
  unsigned status = 0;                      // answer with this status (and `body`, when given)
  std::optional<std::string> body;          // answer this body (status 200 unless `status`)
  std::chrono::milliseconds delay{0};       // wait before answering
  bool stall = false;                       // never answer, until the client gives up
  bool close = false;                       // read the request, then close without an answer
  std::optional<std::size_t> truncate;      // send only this many bytes of the body, then close
  enum class Hex { as_is, odd, not_hex, upper, mixed };
  Hex hex = Hex::as_is;                     // how an encrypted reply writes its ciphertext
  bool other_key = false;                   // encrypt the reply with a key the program does not hold
  std::optional<std::size_t> cipher_bytes;  // keep only this many bytes of the reply's ciphertext
  int times = 0;                            // how many requests it applies to; 0: until cleared
};

struct RequestRecord {
  std::uint64_t id = 0;
  SystemClock::time_point received;  // the whole request read
  std::optional<SystemClock::time_point> answered;  // the answer written (none: not answered)
  Request request;
  unsigned status = 0;   // as answered (0: none)
  std::string reply;     // the body sent, before any truncation
};

// A step of the "/events" script: wait `pause`, then send `chunk` as one HTTP chunk.
struct EventStep {
  std::chrono::milliseconds pause{0};
  std::string chunk;
};
struct EventsScript {
  std::vector<EventStep> steps{{std::chrono::milliseconds(0), "data:connected\n\n"}};
  // After the steps: a heartbeat every `heartbeat` (0: none).
  std::chrono::milliseconds heartbeat{30000};
  std::string heartbeat_chunk = "data:heartbeat\n\n";
};

struct SimOptions {
  std::string address = "127.0.0.1";
  std::map<Service, std::uint16_t> ports;  // 0 or absent: a free port
  unsigned threads = 2;
  std::optional<Material> material;  // made fresh when absent
  std::size_t record_limit = 10000;   // the recorder keeps at most this many requests
  std::string ca_file;                // where program_settings() says the CA is (written by write_settings)
};

struct Core;

class Simulator {
 public:
  static vantrel_iphone_lib::Result<std::unique_ptr<Simulator>> start(SimOptions options);
  ~Simulator();  // stops
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  void stop();

  const Material& material() const;
  std::uint16_t port(Service service) const;
  std::string base_url(Service service) const;  // "https://127.0.0.1:<port>"
  boost::asio::any_io_executor executor() const;

  // The program's settings for this run (keys in the program's forms, both constants, addresses).
  vantrel_iphone_lib::config::services::Settings program_settings() const;
  // Writes them as a services.toml (mode 0600) with the CA beside it as <file>.ca.pem.
  vantrel_iphone_lib::Result<void> write_settings(const std::string& path);

  // Routes: `path` is matched exactly (without the query); a later route replaces an earlier one.
  void set_route(Service service, std::string path, Handler handler);
  // The scenario behind the handlers, under the simulator's lock.
  void with_scenario(const std::function<void(Scenario&)>& edit);

  // Faults per path ("*": every path of the service).
  void set_fault(Service service, std::string path, Fault fault);
  void clear_faults();
  // The next `count` connections to the service are closed as soon as they are accepted.
  void refuse_connections(Service service, int count);

  // The account service's "/events" stream.
  void set_events_script(EventsScript script);  // for streams opened from now on
  std::size_t push_event(std::string chunk);     // to every open stream now; how many got it
  // Closes every open stream without an end; with `cut`, after writing it as the first bytes of a
  // chunk that is longer, so the body breaks in the middle of a chunk.
  std::size_t drop_event_streams(std::string cut = {});
  std::size_t end_event_streams();                // end every open stream in order
  void stall_event_streams(bool stalled);         // open streams send nothing while stalled
  std::size_t open_event_streams() const;

  // Update archives, served at GET "/download/<name>" on the API service.
  void add_archive(std::string name, std::string bytes);
  std::string archive_url(const std::string& name) const;

  // Recorder.
  std::vector<RequestRecord> requests(std::optional<Service> service = std::nullopt) const;
  std::vector<RequestRecord> take_requests();
  void clear_records();
  // Waits (polling) until `count` requests of the service to `path` are recorded; false at the limit.
  bool wait_for_requests(Service service, const std::string& path, std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  explicit Simulator(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

std::vector<Service> all_services();
std::optional<Service> service_from_name(std::string_view name);

}  // namespace service_sim
