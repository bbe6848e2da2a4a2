/*
 * Keeps child processes by name and ties them to one kill-on-close job. The free start and stop
 * functions pack a request with a one-shot reply, the store passes it to JobState::handle, and the
 * matching private method works on the job and the table and returns the result to send back. A
 * process enters the job before it enters the table.
 */
#include "store/job.hpp"

#include <signal.h>

#include "utils/fatal.hpp"

namespace vantrel_iphone_lib::store::job {

JobState::JobState() {
  auto created = platform::KillOnCloseJob::create();
  if (!created) fatal(created.error().message);
  job = std::move(*created);
}

void JobState::handle(Message&& message) {
  std::visit(overloaded{
                 [&](Start& s) { s.reply.send(start(s.spec)); },
                 [&](Stop& s) { s.reply.send(stop(s.name)); },
             },
             message);
}

Result<void> JobState::start(const JobSpec& spec) {
  if (table.contains(spec.name)) return {};
  platform::SpawnOptions options;
  options.program = spec.exe;
  options.args = spec.args;
  options.for_job = true;
  auto child = platform::spawn(options);
  if (!child) return failf("spawn iproxy failed: {}", child.error().message);
  // A child that can't join the job would outlive the program, so it is killed and reaped here and
  // never reaches the table; the name stays free for another try.
  if (auto assigned = job->assign(*child); !assigned) {
    (void)child->signal(SIGKILL);
    child->wait();
    return failf("assign process to job failed: {}", assigned.error().message);
  }
  table.emplace(spec.name, std::move(*child));
  return {};
}

Result<void> JobState::stop(const std::string& name) {
  auto it = table.find(name);
  if (it == table.end()) return failf("jobs not found: {}", name);
  // Moved out first, because erasing the entry destroys the handle stored in it.
  platform::ChildProcess child = std::move(it->second);
  table.erase(it);
  // Out of the job before it is reaped: the job must never signal a group id that is free again.
  job->release(child.pid());
  (void)child.signal(SIGKILL);  // one that has ended already counts as ended
  child.wait();
  return {};
}

Store<JobState>& job_store() {
  static Store<JobState> store(kLogTarget);
  return store;
}

std::shared_ptr<Store<JobState>::Sender> sender(const asio::any_io_executor& caller) {
  return job_store().sender(caller);
}

asio::awaitable<std::optional<Result<void>>> start(JobSpec spec) {
  // Capturing spec by reference works because it lives in this coroutine's frame, which stays
  // alive across the co_await.
  co_return co_await job_store().ask<Result<void>>([&spec](OneShotSender<Result<void>> reply) {
    return JobState::Start{std::move(spec), std::move(reply)};
  });
}

asio::awaitable<std::optional<Result<void>>> stop(std::string name) {
  co_return co_await job_store().ask<Result<void>>([&name](OneShotSender<Result<void>> reply) {
    return JobState::Stop{std::move(name), std::move(reply)};
  });
}

}  // namespace vantrel_iphone_lib::store::job
