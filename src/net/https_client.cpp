// The libcurl client: one worker thread drives every transfer through a multi handle; askers wait
// on a reply channel (whole answers) or on a doorbell and a queue of pieces (streams).
#include "net/https_client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/http_request.hpp"
#include "store/channel.hpp"

namespace vantrel_iphone_lib::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A stream whose reader lags holds at most about this much; then the transfer pauses until the
// reader has taken half of it.
constexpr std::size_t kStreamQueueLimit = 1024 * 1024;

bool is_loopback_host(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]" || lower == "::1";
}

Result<void> check_headers(const HttpHeaderList& headers) {
  for (const auto& [name, value] : headers) {
    bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
      return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
    if (!token) return failf("\"{}\" is not a header name", name);
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return failf("the value of the header {} holds a line break or NUL", name);
  }
  return {};
}

}  // namespace

// One request on its way, shared by the worker (which alone touches the curl handles) and the
// task that asked.
struct Transfer {
  HttpsRequest request;
  HttpsOptions options;
  bool streaming = false;

  // Worker side.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  bool body_started = false;
  bool too_big = false;
  HttpResponse response;  // the current answer's head, and the body of a whole answer

  // Everything below is shared with the asker, under `mutex`.
  std::mutex mutex;

  // Where the worker hands the answer over: the reply channel of a whole answer or the doorbell of
  // a stream. Both belong to the asker and to the asker's runtime, never to the worker: the worker
  // uses them only under `mutex` and only while they are set, and the asker (or its runtime, as it
  // ends) clears them under `mutex` before letting them go. So once they are cleared the worker
  // has returned from its last send into that runtime, and it never holds the last reference to a
  // channel whose runtime may be gone.
  store::Channel<Result<HttpResponse>>* reply = nullptr;
  store::Channel<int>* doorbell = nullptr;  // rung after every change; a lost ring is harmless

  // Streams: filled by the worker, emptied by the reader.
  std::deque<std::string> pieces;
  std::size_t queued = 0;
  bool paused = false;
  bool head_ready = false;
  bool finished = false;
  bool closed = false;
  std::optional<Error> failure;
  HttpResponse head;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  std::string what() const { return fmt::format("{} {}", request.method, request.url); }
  void ring() {
    if (doorbell) doorbell->try_send(1);
  }
  // Lets go of the asker's channels; whether they were still set (the transfer may still run for
  // an asker that no longer waits). A stream without its doorbell is closed: a read sees the end
  // rather than waiting on nothing.
  bool unlink() {
    std::lock_guard lock(mutex);
    bool linked = reply || doorbell;
    if (doorbell) closed = true;
    reply = nullptr;
    doorbell = nullptr;
    return linked;
  }
};

namespace {

// The head of the answer that is not a step on the way: no 1xx and no redirect that is followed.
bool is_final_head(const HttpResponse& r) {
  if (r.status < 200) return false;
  bool redirect = r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308;
  return !(redirect && r.header("Location"));
}

void publish_head(Transfer& t) {
  std::lock_guard lock(t.mutex);
  if (t.head_ready) return;
  t.head = t.response;
  t.head.body.clear();
  t.head_ready = true;
  t.ring();
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->body_started) return n;  // trailers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response = HttpResponse{};
    auto first = line.find(' ');
    if (first != std::string_view::npos) {
      auto rest = line.substr(first + 1);
      auto second = rest.find(' ');
      auto code = rest.substr(0, second);
      unsigned status = 0;
      for (char c : code) status = std::isdigit(static_cast<unsigned char>(c)) ? status * 10 + (c - '0') : status;
      t->response.status = status;
      if (second != std::string_view::npos) t->response.reason = std::string(rest.substr(second + 1));
    }
    return n;
  }
  if (line.empty()) {
    if (t->streaming && is_final_head(t->response)) publish_head(*t);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->body_started = true;
  if (!t->streaming) {
    if (t->response.body.size() + n > t->options.reply_limit) {
      t->too_big = true;
      return 0;  // ends the transfer with a write error
    }
    t->response.body.append(data, n);
    return n;
  }
  publish_head(*t);
  std::lock_guard lock(t->mutex);
  if (t->closed) return 0;
  if (t->queued > 0 && t->queued + n > kStreamQueueLimit) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and hands them over again on resume
  }
  t->pieces.emplace_back(data, n);
  t->queued += n;
  t->ring();
  return n;
}

bool prepare(Transfer& t) {
  CURL* easy = curl_easy_init();
  if (!easy) return false;
  t.easy = easy;
  const auto& o = t.options;
  const auto& r = t.request;
  curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, o.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);  // that file alone, not the system's folder too
  }
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Local test services are never reached through a proxy the environment may name.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, t.streaming ? 0L : static_cast<long>(o.timeout.count()));
  if (r.method == "GET" && !r.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (r.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    static const char kNoBody[] = "";
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body ? r.body->size() : 0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body ? r.body->data() : kNoBody);
  }
  curl_slist* list = nullptr;
  for (const auto& [name, value] : r.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    auto line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  list = curl_slist_append(list, "Expect:");
  t.header_list = list;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error);
  return true;
}

Error transfer_error(const Transfer& t, CURLcode code) {
  if (t.too_big) return Error{fmt::format("{}: the reply is larger than {} bytes", t.what(), t.options.reply_limit)};
  if (code == CURLE_UNSUPPORTED_PROTOCOL)
    if (auto location = t.response.header("Location"))
      return Error{fmt::format("{}: redirected to {}, which is not an https address", t.what(), *location)};
  std::string text = t.error[0] ? std::string(t.error) : std::string(curl_easy_strerror(code));
  return Error{fmt::format("{}: {}", t.what(), text)};
}

// Every transfer runs on this one thread through a curl multi handle, so that any number proceed
// at once without holding a thread of a runtime each. All of curl (and the TLS library under it)
// is used from this thread alone; when it has nothing to do it hands back the TLS library's
// per-thread state and sleeps until the next request.
class Worker {
 public:
  static Worker& instance() {
    static Worker* worker = new Worker();
    return *worker;
  }

  void submit(std::shared_ptr<Transfer> t) { command(Command::add, std::move(t)); }
  void cancel(std::shared_ptr<Transfer> t) { command(Command::cancel, std::move(t)); }
  void resume(std::shared_ptr<Transfer> t) { command(Command::resume, std::move(t)); }

 private:
  struct Command {
    enum Kind { add, cancel, resume } kind;
    std::shared_ptr<Transfer> transfer;
  };

  // curl (and OpenSSL under it) is set up on the worker thread, which hands back OpenSSL's
  // per-thread state when idle; set up on a caller's thread, that state would outlive the thread.
  // Callers wait until it is ready.
  Worker() {
    std::unique_lock lock(mutex_);
    std::thread([this] {
      curl_global_init(CURL_GLOBAL_DEFAULT);
      {
        std::lock_guard ready(mutex_);
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 16L);
      }
      wake_.notify_all();
      run();
    }).detach();
    wake_.wait(lock, [this] { return multi_ != nullptr; });
  }

  void command(Command::Kind kind, std::shared_ptr<Transfer> t) {
    std::lock_guard lock(mutex_);
    commands_.push_back(Command{kind, std::move(t)});
    curl_multi_wakeup(multi_);
    wake_.notify_one();
  }

  void run() {
    for (;;) {
      std::deque<Command> commands;
      {
        std::unique_lock lock(mutex_);
        if (active_.empty() && commands_.empty()) {
          OPENSSL_thread_stop();
          wake_.wait(lock, [&] { return !commands_.empty(); });
        }
        commands.swap(commands_);
      }
      for (auto& c : commands) handle(c);
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURLcode code = message->data.result;
        auto it = active_.find(message->easy_handle);
        if (it == active_.end()) continue;
        auto t = std::move(it->second);
        active_.erase(it);
        finish(*t, code);
      }
      if (!active_.empty()) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void handle(Command& c) {
    auto& t = c.transfer;
    switch (c.kind) {
      case Command::add:
        if (!prepare(*t) || curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          deliver(*t, Error{fmt::format("{}: the transfer could not be started", t->what())});
          return;
        }
        active_.emplace(t->easy, t);
        return;
      case Command::cancel:
        if (auto it = active_.find(t->easy); t->easy && it != active_.end()) {
          active_.erase(it);
          curl_multi_remove_handle(multi_, t->easy);
          deliver(*t, Error{fmt::format("{}: closed", t->what())});
        }
        return;
      case Command::resume:
        if (t->easy && active_.count(t->easy)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
        return;
    }
  }

  void finish(Transfer& t, CURLcode code) {
    curl_multi_remove_handle(multi_, t.easy);
    if (code != CURLE_OK) {
      deliver(t, transfer_error(t, code));
      return;
    }
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<unsigned>(status);
    if (t.streaming) publish_head(t);
    deliver(t, std::nullopt);
  }

  // The end of a transfer: a whole answer goes to its asker (if it still waits), a stream is
  // marked ended.
  static void deliver(Transfer& t, std::optional<Error> failure) {
    if (t.easy) {
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    std::lock_guard lock(t.mutex);
    if (!t.streaming) {
      if (!t.reply) return;
      if (failure)
        t.reply->try_send(std::unexpected(std::move(*failure)));
      else
        t.reply->try_send(std::move(t.response));
      t.reply = nullptr;
      return;
    }
    t.finished = true;
    t.failure = std::move(failure);
    t.ring();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Command> commands_;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;  // the worker thread's own
  CURLM* multi_ = nullptr;
};

Result<std::shared_ptr<Transfer>> make_transfer(HttpsRequest request, HttpsOptions options, bool streaming) {
  Worker::instance();  // curl is initialised before anything else of it is used
  if (auto ok = check_address(request.url); !ok) return std::unexpected(ok.error());
  if (auto ok = check_headers(request.headers); !ok)
    return failf("{} {}: {}", request.method, request.url, ok.error().message);
  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  t->options = std::move(options);
  t->streaming = streaming;
  return t;
}

// The transfers whose askers wait on one runtime. A runtime that ends shuts its services down,
// newest first, before it destroys any of them; the channel service is always older than this one
// (an asker makes its channel before it links the transfer), so this one cuts its askers loose
// while their channels and the runtime's queue are still whole. From then on the worker sends
// nothing into that runtime, however late their answers come, and the tasks the runtime destroys
// as it ends find their transfers already cut.
class Askers : public asio::execution_context::service {
 public:
  using key_type = Askers;
  static inline asio::execution_context::id id;

  struct List {
    std::mutex mutex;
    bool ended = false;
    std::set<std::shared_ptr<Transfer>> transfers;
  };

  explicit Askers(asio::execution_context& context) : service(context) {}
  std::shared_ptr<List> list() const { return list_; }

 private:
  void shutdown() override {
    std::set<std::shared_ptr<Transfer>> cut;
    {
      std::lock_guard lock(list_->mutex);
      list_->ended = true;
      cut.swap(list_->transfers);
    }
    for (const auto& t : cut)
      if (t->unlink()) Worker::instance().cancel(t);
  }

  std::shared_ptr<List> list_ = std::make_shared<List>();
};

// The asker's hold on a transfer whose reply channel or doorbell is set: registered with the
// asker's runtime while it lasts. Its end lets go of the channels and, when the asker did not see
// the transfer through (a cancelled or destroyed task), stops the transfer.
class AskerLink {
 public:
  AskerLink(const asio::any_io_executor& executor, std::shared_ptr<Transfer> t)
      : transfer_(std::move(t)),
        list_(asio::use_service<Askers>(asio::query(executor, asio::execution::context)).list()) {
    std::lock_guard lock(list_->mutex);
    if (list_->ended)
      transfer_->unlink();
    else
      list_->transfers.insert(transfer_);
  }
  AskerLink(const AskerLink&) = delete;
  AskerLink& operator=(const AskerLink&) = delete;
  ~AskerLink() {
    bool linked = transfer_->unlink();
    {
      std::lock_guard lock(list_->mutex);
      list_->transfers.erase(transfer_);
    }
    if (linked) Worker::instance().cancel(transfer_);
  }

 private:
  std::shared_ptr<Transfer> transfer_;
  std::shared_ptr<Askers::List> list_;
};

// Waits until `ready` holds under the transfer's lock or `deadline` passes; whether it holds.
// `doorbell` is the transfer's own; the wait holds it while it waits.
template <class Ready>
asio::awaitable<bool> wait_until(Transfer& t, std::shared_ptr<store::Channel<int>> doorbell, Ready ready,
                                 Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    bool linked = false;
    {
      std::lock_guard lock(t.mutex);
      if (ready()) co_return true;
      linked = t.doorbell != nullptr;
    }
    if (!linked || Clock::now() >= deadline) co_return false;
    timer.expires_at(deadline);
    co_await (doorbell->receive() || timer.async_wait(kTuple));
  }
}

}  // namespace

Result<std::string> url_host(std::string_view url) {
  Worker::instance();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  std::string text(url);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return failf("{} is not an address", url);
  char* value = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &value, 0) != CURLUE_OK || !value || !*value) {
    curl_free(value);
    return failf("{} has no host", url);
  }
  std::string host(value);
  curl_free(value);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return host;
}

Result<void> check_address(std::string_view url) {
  Worker::instance();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  std::string text(url);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return failf("{} is not an address", url);
  auto part = [&](CURLUPart which) -> std::string {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), which, &value, 0) != CURLUE_OK || !value) return {};
    std::string out(value);
    curl_free(value);
    return out;
  };
  std::string scheme = part(CURLUPART_SCHEME);
  if (scheme == "https") return {};
  if (scheme == "http" && is_loopback_host(part(CURLUPART_HOST))) return {};
  return failf("{} is not an https address (plain http is only for 127.0.0.1, ::1 and localhost)", url);
}

asio::awaitable<Result<HttpResponse>> https_send(HttpsRequest request, HttpsOptions options) {
  auto made = make_transfer(std::move(request), std::move(options), false);
  if (!made) co_return std::unexpected(made.error());
  auto t = std::move(*made);
  auto executor = co_await asio::this_coro::executor;
  auto reply = std::make_shared<store::Channel<Result<HttpResponse>>>(executor, 1);
  t->reply = reply.get();
  // Declared after `reply`, so that it ends first, on every way out of here (an answer, a
  // cancelled wait, the runtime destroying this task): it waits out a send still in progress.
  AskerLink link(executor, t);
  Worker::instance().submit(t);
  auto answer = co_await reply->receive();
  // The asking task was cancelled: the link's end stops the transfer.
  if (!answer) co_return failf("{}: cancelled", t->what());
  co_return std::move(*answer);
}

// ---------------------------------------------------------------- streams

struct HttpsStream::State {
  State(const asio::any_io_executor& executor, std::shared_ptr<Transfer> t)
      : transfer(t), doorbell(std::make_shared<store::Channel<int>>(executor, 1)) {
    transfer->doorbell = doorbell.get();
    link.emplace(executor, std::move(t));
  }
  std::shared_ptr<Transfer> transfer;
  std::shared_ptr<store::Channel<int>> doorbell;
  std::optional<AskerLink> link;  // declared after the doorbell: it ends before the doorbell goes
  HttpResponse head;
};

HttpsStream::HttpsStream() = default;
HttpsStream::~HttpsStream() { close(); }
HttpsStream::HttpsStream(HttpsStream&&) noexcept = default;
HttpsStream& HttpsStream::operator=(HttpsStream&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

const HttpResponse& HttpsStream::head() const {
  static const HttpResponse none;
  return state_ ? state_->head : none;
}

void HttpsStream::close() {
  if (!state_) return;
  auto t = state_->transfer;
  {
    std::lock_guard lock(t->mutex);
    if (t->closed) return;
    t->closed = true;
    t->ring();  // a read waiting on another thread sees the end
  }
  state_->link.reset();  // lets go of the doorbell and stops the transfer
}

asio::awaitable<Result<HttpsStream>> HttpsStream::open(HttpsRequest request, HttpsOptions options,
                                                       std::chrono::milliseconds idle_limit) {
  auto limit = options.connect_timeout + idle_limit;
  auto made = make_transfer(std::move(request), std::move(options), true);
  if (!made) co_return std::unexpected(made.error());
  auto t = std::move(*made);
  HttpsStream stream;
  stream.state_ = std::make_shared<State>(co_await asio::this_coro::executor, t);
  Worker::instance().submit(t);
  co_await wait_until(*t, stream.state_->doorbell, [&] { return t->head_ready || t->finished; },
                      Clock::now() + limit);
  std::optional<Error> failure;
  {
    std::lock_guard lock(t->mutex);
    if (t->head_ready)
      stream.state_->head = t->head;
    else
      failure = t->failure ? *t->failure : Error{fmt::format("{}: no answer within {} ms", t->what(), limit.count())};
  }
  if (failure) co_return std::unexpected(std::move(*failure));  // the stream closes as it goes
  co_return std::move(stream);
}

asio::awaitable<Result<HttpsStream::Piece>> HttpsStream::read(std::chrono::milliseconds idle_limit) {
  if (!state_) co_return Piece{Piece::Kind::end, {}};
  auto t = state_->transfer;
  auto deadline = Clock::now() + idle_limit;
  for (;;) {
    bool resume = false;
    std::optional<Result<Piece>> outcome;
    {
      std::lock_guard lock(t->mutex);
      if (!t->pieces.empty()) {
        Piece piece{Piece::Kind::data, std::move(t->pieces.front())};
        t->pieces.pop_front();
        t->queued -= piece.bytes.size();
        if (t->paused && t->queued <= kStreamQueueLimit / 2) {
          t->paused = false;
          resume = true;
        }
        outcome = std::move(piece);
      } else if (t->closed) {
        outcome = Piece{Piece::Kind::end, {}};
      } else if (t->finished) {
        if (t->failure)
          outcome = std::unexpected(*t->failure);
        else
          outcome = Piece{Piece::Kind::end, {}};
      }
    }
    if (resume) Worker::instance().resume(t);
    if (outcome) co_return std::move(*outcome);
    if (Clock::now() >= deadline) co_return Piece{Piece::Kind::idle, {}};
    co_await wait_until(*t, state_->doorbell, [&] { return !t->pieces.empty() || t->finished || t->closed; },
                        deadline);
  }
}

}  // namespace vantrel_iphone_lib::net
