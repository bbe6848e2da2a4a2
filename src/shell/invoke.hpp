#pragma once
// One call of a named command from the page, as the shell hands it to the program: the name,
// the arguments object, and the reply, which is answered exactly once.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vantrel_iphone_lib::shell {

// The answer to one page call. Only the first resolve or reject counts; a reply dropped without
// an answer rejects the call, so the page never waits for ever.
class Reply {
 public:
  // Delivers the answer to the page: ok tells resolved from rejected; json is the JSON text
  // of the value or of the error.
  using Deliver = std::function<void(bool ok, std::string json)>;

  Reply() = default;
  explicit Reply(Deliver deliver);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void resolve(const nlohmann::ordered_json& value);
  void reject(const nlohmann::ordered_json& error);
  // Rejects with the text as a JSON string: the form in which the page receives error texts.
  void reject_text(const std::string& message);
  // The same with a value already written as JSON text.
  void resolve_raw(std::string json);
  void reject_raw(std::string json);

  bool answered() const;

 private:
  struct State {
    Deliver deliver;
    std::atomic<bool> answered{false};
  };
  void answer(bool ok, std::string json);
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;
  // The arguments object the page sent (an object; empty when it sent none).
  std::shared_ptr<const nlohmann::json> args;
  Reply reply;

  const nlohmann::json& arguments() const;
};

}  // namespace vantrel_iphone_lib::shell
