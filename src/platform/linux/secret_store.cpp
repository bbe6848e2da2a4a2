/*
 * Stores, looks up and deletes passwords in the desktop keyring through libsecret, one for each
 * pair of brand and account. Each call builds a Deadline just before the blocking libsecret
 * function and passes its cancellable in, so a prompt left open ends as an error. A GError from
 * libsecret goes through failure(), which turns it into the module's own error.
 */
#include "platform/secret_store.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <libsecret/secret.h>

namespace vantrel_iphone_lib::platform::secret_store {

namespace {

// Brand and account are the attributes that select an item; the entry with the null name ends the
// list. Changing either name would leave passwords stored earlier unfound.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "com.vantrel.iphone.Password",
      SECRET_SCHEMA_NONE,
      {
          {"brand", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// A cancellable that cancels itself once the call limit has passed: libsecret's blocking calls
// would otherwise wait for a keyring prompt as long as it stays open.
class Deadline {
 public:
  Deadline() : cancellable_(g_cancellable_new()) {
    watch_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(mutex_);
      // The predicate is constantly false, so the wait ends at the limit or at a stop request.
      // After a stop the cancel does no harm, as the blocking call has already returned.
      if (!wake_.wait_for(lock, stop, kCallLimit, [] { return false; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    // The watcher uses the cancellable, so it must have ended before the reference is dropped.
    watch_.request_stop();
    watch_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  // Started in the constructor's body, when the mutex and the condition variable it waits on
  // already exist.
  std::jthread watch_;
};

// Takes ownership of the error: the message is copied before the GError is freed.
std::unexpected<Error> failure(GError* error, std::string_view what) {
  std::string text = error ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return failf("{}: {}", what, text);
}

}  // namespace

Result<> remember(std::string_view brand, std::string_view account, std::string_view password) {
  // libsecret needs null-terminated strings, which a string_view does not promise.
  std::string b(brand), a(account), p(password), label = "vantrel_iphone " + a;
  Deadline deadline;
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), p.c_str(),
                                               deadline.get(), &error, "brand", b.c_str(), "account", a.c_str(),
                                               nullptr);
  // The copy is wiped so that the clear text does not linger in freed memory.
  std::fill(p.begin(), p.end(), '\0');
  if (!stored) return failure(error, "keeping the password failed");
  return {};
}

Result<std::string> read(std::string_view brand, std::string_view account) {
  std::string b(brand), a(account);
  Deadline deadline;
  GError* error = nullptr;
  gchar* kept = secret_password_lookup_sync(schema(), deadline.get(), &error, "brand", b.c_str(), "account",
                                            a.c_str(), nullptr);
  if (error) return failure(error, "reading the kept password failed");
  // Null without an error means that nothing is stored. The caller gets an empty string, the same
  // as for an empty password.
  if (!kept) return std::string();
  std::string text(kept);
  secret_password_free(kept);
  return text;
}

Result<> forget(std::string_view brand, std::string_view account) {
  std::string b(brand), a(account);
  Deadline deadline;
  GError* error = nullptr;
  // The return value is also false when nothing matched, so only the error tells of a failure;
  // forgetting an absent password succeeds.
  secret_password_clear_sync(schema(), deadline.get(), &error, "brand", b.c_str(), "account", a.c_str(), nullptr);
  if (error) return failure(error, "deleting the kept password failed");
  return {};
}

}  // namespace vantrel_iphone_lib::platform::secret_store
