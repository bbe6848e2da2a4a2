/*
 * Carries one answer from a command back to the page. Every way of answering ends in answer(),
 * which lets the first through and ignores the rest.
 */
#include "shell/invoke.hpp"

#include <nlohmann/json.hpp>

namespace vantrel_iphone_lib::shell {

Reply::Reply(Deliver deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

// A moved-from reply has no state, so only the last holder of an unanswered call rejects it here.
Reply::~Reply() {
  if (state_ && !state_->answered.load())
    answer(false, nlohmann::json("the command ended without an answer").dump());
}

void Reply::answer(bool ok, std::string json) {
  // The atomic exchange picks one winner when two threads answer at once.
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->deliver) state_->deliver(ok, std::move(json));
}

void Reply::resolve(const nlohmann::ordered_json& value) { answer(true, value.dump()); }
void Reply::reject(const nlohmann::ordered_json& error) { answer(false, error.dump()); }
void Reply::reject_text(const std::string& message) {
  answer(false, nlohmann::json(message).dump());
}
void Reply::resolve_raw(std::string json) { answer(true, std::move(json)); }
void Reply::reject_raw(std::string json) { answer(false, std::move(json)); }

bool Reply::answered() const { return !state_ || state_->answered.load(); }

const nlohmann::json& Invoke::arguments() const {
  static const nlohmann::json empty = nlohmann::json::object();
  return args ? *args : empty;
}

}  // namespace vantrel_iphone_lib::shell
