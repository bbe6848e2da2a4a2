#pragma once
// The job store: starts the program's long-running child processes and keeps them under names,
// so that a later request can stop a process by its name. Every process it starts is a member
// of the program's kill-on-close job and so ends with the program, however the program ends.
//
//   store::job::JobSpec spec{"tethra", "tethra.exe", {"start", "--port=7320"}};
//   std::optional<Result<void>> started = co_await store::job::start(std::move(spec));
//   // nullopt: the store could not be reached or its answer was lost
//   auto stopped = co_await store::job::stop("tethra");   // "jobs not found: tethra" when unknown

#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/job.hpp"
#include "platform/process.hpp"
#include "store/actor.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::store::job {

inline constexpr const char* kLogTarget = "vantrel_iphone_lib::store::job";

// The start record: the name the process is kept under, the program (a bare name is looked up
// in the executable's folder, then PATH) and its arguments in order.
struct JobSpec {
  std::string name;
  std::string exe;
  std::vector<std::string> args;
};

struct JobState {
  // Starts spec.exe unless a process is kept under spec.name already (then success at once,
  // whether or not it still runs). Errors: "spawn iproxy failed: " and the system's text;
  // "assign process to job failed: " and the reason.
  struct Start {
    JobSpec spec;
    OneShotSender<Result<void>> reply;
  };
  // Ends the process kept under the name (with whatever it started), waits for its end and
  // forgets it. Error: "jobs not found: " and the name.
  struct Stop {
    std::string name;
    OneShotSender<Result<void>> reply;
  };
  using Message = std::variant<Start, Stop>;

  // Creates the kill-on-close job; failing that is a fatal error of the first user.
  JobState();
  void handle(Message&& message);

  std::shared_ptr<platform::KillOnCloseJob> job;
  std::unordered_map<std::string, platform::ChildProcess> table;

 private:
  Result<void> start(const JobSpec& spec);
  Result<void> stop(const std::string& name);
};

// The process-wide job store; it comes into being on its first use.
Store<JobState>& job_store();
// The sending side of its channel (capacity 100), creating the store on first use with its
// receiver on `caller`.
std::shared_ptr<Store<JobState>::Sender> sender(const asio::any_io_executor& caller);

// Sends the request and waits for the answer; nullopt when it cannot be delivered or the answer
// is lost.
asio::awaitable<std::optional<Result<void>>> start(JobSpec spec);
asio::awaitable<std::optional<Result<void>>> stop(std::string name);

}  // namespace vantrel_iphone_lib::store::job
