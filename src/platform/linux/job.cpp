#include "platform/job.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace vantrel_iphone_lib::platform {

namespace {

// Jobs alive in the process, ended by the exit handler.
struct LiveJobs {
  std::mutex mutex;
  std::vector<std::weak_ptr<KillOnCloseJob>> jobs;
};

LiveJobs& live_jobs() {
  static LiveJobs* jobs = new LiveJobs;  // used by the exit handler, so never destroyed
  return *jobs;
}

void end_all_jobs() {
  std::vector<std::shared_ptr<KillOnCloseJob>> jobs;
  {
    std::lock_guard lock(live_jobs().mutex);
    for (auto& weak : live_jobs().jobs)
      if (auto job = weak.lock()) jobs.push_back(std::move(job));
  }
  for (auto& job : jobs) job->end_all();
}

// Whether a process of one of the groups has not ended. Ended members stay zombies (they are the
// owners' to reap), and what they started is reaped by whoever inherits it.
bool any_running(const std::vector<pid_t>& groups) {
  auto processes = list_processes();
  if (!processes) return false;
  return std::any_of(processes->begin(), processes->end(), [&](const ProcessInfo& p) {
    return p.running() && std::find(groups.begin(), groups.end(), p.group) != groups.end();
  });
}

}  // namespace

Result<std::shared_ptr<KillOnCloseJob>> KillOnCloseJob::create() {
  std::shared_ptr<KillOnCloseJob> job(new KillOnCloseJob);
  auto& live = live_jobs();
  std::lock_guard lock(live.mutex);
  static bool exit_handler = std::atexit(end_all_jobs) == 0;
  if (!exit_handler) return fail("cannot register the exit handler of the job");
  std::erase_if(live.jobs, [](const auto& w) { return w.expired(); });
  live.jobs.push_back(job);
  return job;
}

KillOnCloseJob::~KillOnCloseJob() { end_all(); }

Result<void> KillOnCloseJob::assign(const ChildProcess& child) {
  if (!child) return fail(os_error_text(ESRCH));
  pid_t group = ::getpgid(child.pid());
  if (group < 0) return fail(os_error_text(errno));
  if (!child.leads_group() || group != child.pid())
    return fail("the process was not started as a member of a job");
  std::lock_guard lock(mutex_);
  groups_.push_back(group);
  return {};
}

void KillOnCloseJob::release(pid_t pid) {
  std::lock_guard lock(mutex_);
  std::erase(groups_, pid);
}

void KillOnCloseJob::end_all() {
  std::vector<pid_t> groups;
  {
    std::lock_guard lock(mutex_);
    // Members are not reaped while they are listed here, so no group id can have been reused.
    for (pid_t group : groups_) ::kill(-group, SIGKILL);
    groups.swap(groups_);
  }
  if (groups.empty()) return;
  // SIGKILL only starts the end: a process lets go of its ports and files only when its last
  // thread has ended, and the first thread may be gone well before that. A program started again
  // right after this one ends must find the ports free and no helper left, so wait for that.
  auto deadline = std::chrono::steady_clock::now() + kEndAllWait;
  while (any_running(groups) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace vantrel_iphone_lib::platform
