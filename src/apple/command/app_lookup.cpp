#include "apple/command/app_lookup.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "apple/settings_cell.hpp"
#include "model/json_read.hpp"
#include "store/channel.hpp"

namespace vantrel_iphone_lib::apple::command {

namespace asio = boost::asio;

namespace {

SettingsCell<LookupSettings>& settings_cell() {
  static SettingsCell<LookupSettings> cell;
  return cell;
}

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// One GET on its way: what was asked, the easy handle, what has arrived, and the asker's reply.
struct Transfer {
  std::string url;
  LookupSettings settings;
  CURL* easy = nullptr;
  std::string body;
  bool too_big = false;
  char error[CURL_ERROR_SIZE] = {};
  store::OneShotSender<Result<HttpAnswer>> reply;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  if (transfer->body.size() + bytes > transfer->settings.body_limit) {
    transfer->too_big = true;
    return 0;  // ends the transfer with a write error
  }
  transfer->body.append(data, bytes);
  return bytes;
}

bool prepare(Transfer& t) {
  CURL* easy = curl_easy_init();
  if (!easy) return false;
  t.easy = easy;
  const auto& s = t.settings;
  curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error);
  return true;
}

// Runs every lookup transfer on one thread through a curl multi handle, so that any number of
// them proceed at once without holding a thread of the shell's task runtime each. All of curl
// (and the TLS library under it) is used from this thread alone; when it has nothing to do it
// hands back the TLS library's per-thread state and sleeps until the next lookup.
class Worker {
 public:
  static Worker& instance() {
    static Worker* worker = new Worker();
    return *worker;
  }

  void submit(std::unique_ptr<Transfer> transfer) {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(transfer));
    if (multi_) curl_multi_wakeup(multi_);
    wake_.notify_one();
  }

 private:
  Worker() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    {
      std::lock_guard lock(mutex_);
      multi_ = curl_multi_init();
      curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 16L);
    }
    std::map<CURL*, std::unique_ptr<Transfer>> active;
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      {
        std::unique_lock lock(mutex_);
        if (active.empty() && incoming_.empty()) {
          OPENSSL_thread_stop();
          wake_.wait(lock, [&] { return !incoming_.empty(); });
        }
        fresh.swap(incoming_);
      }
      for (auto& transfer : fresh) {
        if (!prepare(*transfer) || curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
          transfer->reply.send(fail("the lookup transfer could not be started"));
          continue;
        }
        CURL* easy = transfer->easy;
        active.emplace(easy, std::move(transfer));
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURLcode code = message->data.result;
        auto it = active.find(message->easy_handle);
        if (it == active.end()) continue;
        auto transfer = std::move(it->second);
        active.erase(it);
        curl_multi_remove_handle(multi_, transfer->easy);
        transfer->reply.send(outcome(*transfer, code));
      }
      if (!active.empty()) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  static Result<HttpAnswer> outcome(Transfer& transfer, CURLcode code) {
    if (transfer.too_big) return failf("the lookup answer exceeds {} bytes", transfer.settings.body_limit);
    if (code != CURLE_OK)
      return fail(transfer.error[0] ? std::string(transfer.error) : std::string(curl_easy_strerror(code)));
    HttpAnswer answer;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(transfer.body);
    return answer;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Transfer>> incoming_;
  CURLM* multi_ = nullptr;
};

asio::awaitable<Result<HttpAnswer>> http_get(std::string url, LookupSettings s) {
  auto transfer = std::make_unique<Transfer>();
  transfer->url = std::move(url);
  transfer->settings = std::move(s);
  auto [sender, receiver] = store::one_shot<Result<HttpAnswer>>(co_await asio::this_coro::executor);
  transfer->reply = std::move(sender);
  Worker::instance().submit(std::move(transfer));
  auto answer = co_await receiver.receive();
  if (!answer) co_return fail("the lookup transfer ended without an answer");
  co_return std::move(*answer);
}

// RFC 3986 unreserved characters stay; every other byte becomes %XX.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Whether plain http may be used towards the host: only this machine's loopback names.
bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

}  // namespace

LookupSettings lookup_settings() { return settings_cell().get(); }
void set_lookup_settings(LookupSettings settings) { settings_cell().set(std::move(settings)); }

Result<std::string> lookup_address(const std::string& base_url, std::string_view bundle_id) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base_url.c_str(), 0) != CURLUE_OK)
    return failf("the lookup address {} is not a URL", base_url);
  auto part = [&](CURLUPart which) -> std::string {
    char* text = nullptr;
    if (curl_url_get(url.get(), which, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    return out;
  };
  std::string scheme = part(CURLUPART_SCHEME);
  std::string host = part(CURLUPART_HOST);
  if (scheme != "https" && !(scheme == "http" && is_loopback_host(host)))
    return failf("the lookup address {} is neither https nor a loopback http address", base_url);
  std::string address = base_url;
  while (address.ends_with('/')) address.pop_back();
  return address + "/lookup?bundleId=" + percent_encode(bundle_id);
}

asio::awaitable<Result<std::string>> lookup_icon(std::string bundle_id) {
  auto s = lookup_settings();
  auto url = lookup_address(s.base_url, bundle_id);
  if (!url) co_return std::unexpected(url.error());
  auto answer = co_await http_get(std::move(*url), s);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) co_return failf("status {}", answer->status);
  auto body = model::json_read::parse(answer->body);
  if (!body) co_return std::unexpected(body.error());
  auto results = body->find("results");
  if (!body->is_object() || results == body->end() || !results->is_array())
    co_return fail("no results");
  if (results->empty()) co_return fail("empty results");
  const auto& first = results->front();
  if (!first.is_object()) co_return fail("the first result is no object");
  auto icon = first.find("artworkUrl60");
  if (icon == first.end() || !icon->is_string()) co_return fail("no artworkUrl60");
  co_return icon->get<std::string>();
}

}  // namespace vantrel_iphone_lib::apple::command
