#pragma once
// The kill-on-close job: child processes that end together with the program.
//
// A member is a child started with SpawnOptions::for_job. The kernel sends it SIGKILL when the
// program ends, however it ends (the parent-death signal); when the program exits normally the
// job also ends every member's whole process group, so that what a member started goes too, and
// waits until they are gone, so that the next start of the program finds their ports free.
//
//   auto job = platform::KillOnCloseJob::create();
//   auto child = platform::spawn({.program = "tethra.exe", .args = {...}, .for_job = true});
//   if (auto assigned = (*job)->assign(*child); !assigned) { child->signal(SIGKILL); ... }

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/process.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::platform {

class KillOnCloseJob {
 public:
  static Result<std::shared_ptr<KillOnCloseJob>> create();
  ~KillOnCloseJob();
  KillOnCloseJob(const KillOnCloseJob&) = delete;
  KillOnCloseJob& operator=(const KillOnCloseJob&) = delete;

  // Takes a running child into the job. It must have been started for a job (so that it leads
  // its own process group and carries the parent-death signal).
  Result<void> assign(const ChildProcess& child);
  // Forgets a member that its owner has stopped; call before reaping it.
  void release(pid_t pid);
  // Ends every member's process group and waits until they have ended, every thread of them (at
  // most kEndAllWait), so that what they held, their listening ports too, is free again. Ended
  // members are not reaped.
  void end_all();
  static constexpr std::chrono::seconds kEndAllWait{5};

 private:
  KillOnCloseJob() = default;
  std::mutex mutex_;
  std::vector<pid_t> groups_;
};

}  // namespace vantrel_iphone_lib::platform
