// The crash hook: unexpected failures are logged with their place before the process ends.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "utils/fatal.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::log {

namespace {

constexpr std::string_view kTarget = "vantrel_iphone";
constexpr int kFatalExitCode = 101;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::atomic<bool> g_installed{false};
std::atomic<bool> g_signal_seen{false};

std::string describe_current_exception() {
  std::exception_ptr e = std::current_exception();
  if (!e) return "terminate called without an active exception";
  try {
    std::rethrow_exception(e);
  } catch (const FatalError& f) {
    return describe(f);
  } catch (const std::exception& ex) {
    return fmt::format("uncaught exception: {}", ex.what());
  } catch (...) {
    return "uncaught exception of unknown type";
  }
}

[[noreturn]] void on_terminate() {
  report_crash(describe_current_exception());
  std::_Exit(kFatalExitCode);
}

// Where the fault happened, as return addresses (module+offset) that addr2line can resolve.
std::string stack_text() {
  void* frames[24];
  int n = backtrace(frames, 24);
  std::string out;
  if (char** names = backtrace_symbols(frames, n)) {
    // Skip this function and the signal handler.
    for (int i = 2; i < n; ++i) {
      out += i == 2 ? " at " : " <- ";
      out += names[i];
    }
    std::free(names);
  }
  return out;
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  // Only the first fault is reported; a report that hangs (a lock held by the faulting code)
  // is cut short by the alarm, whose default action ends the process.
  if (!g_signal_seen.exchange(true)) {
    alarm(3);
    report_crash(fmt::format("signal {} ({}), fault address {}{}", sig, strsignal(sig),
                             info ? info->si_addr : nullptr, stack_text()));
  }
  // The handler was installed with SA_RESETHAND: the raised signal takes its default action
  // as soon as this handler returns.
  raise(sig);
}

void install_signal_handlers() {
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

}  // namespace

void install_crash_hook() {
  if (g_installed.exchange(true)) return;
  std::set_terminate(on_terminate);
  install_signal_handlers();
}

bool crash_hook_installed() { return g_installed.load(); }

void report_crash(std::string_view description) {
  auto& l = logger(kTarget);
  if (l.level() != spdlog::level::off && l.should_log(spdlog::level::err))
    l.log(spdlog::source_loc{__FILE__, __LINE__, "report_crash"}, spdlog::level::err,
          "程序崩溃在: {}", description);
  std::string line = fmt::format("fatal error: {}\n", description);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  flush();
}

}  // namespace vantrel_iphone_lib::log
