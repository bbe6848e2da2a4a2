#include "utils/runtime.hpp"

#include <atomic>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "utils/fatal.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::runtime {

ThreadPoolContext::~ThreadPoolContext() { stop(); }

void ThreadPoolContext::start(unsigned threads) {
  if (!threads_.empty()) return;
  if (context_.stopped()) context_.restart();
  guard_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      context_.get_executor());
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

void ThreadPoolContext::stop() {
  guard_.reset();
  context_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

ThreadPoolContext& program() {
  static ThreadPoolContext ctx;
  return ctx;
}

ThreadPoolContext& shell() {
  static ThreadPoolContext ctx;
  return ctx;
}

namespace {

// A task that throws ends alone. Once the crash hook is installed its failure is reported there,
// with the place of a fatal error or else the place the task was started from; before that it
// is logged under the task's own target.
void report_task_failure(std::exception_ptr e, const std::string& name, const std::string& target,
                         const std::source_location& where) {
  std::string description;
  try {
    std::rethrow_exception(e);
  } catch (const FatalError& ex) {
    description = fmt::format("{} (task {})", describe(ex), name);
  } catch (const boost::system::system_error& ex) {
    // A cancelled task ends with operation_aborted: that is its normal end, not a fault.
    if (ex.code() == asio::error::operation_aborted) return;
    description = fmt::format("{}:{}: task {} failed: {}", log::display_source_file(where.file_name()),
                              where.line(), name, ex.what());
  } catch (const std::exception& ex) {
    description = fmt::format("{}:{}: task {} failed: {}", log::display_source_file(where.file_name()),
                              where.line(), name, ex.what());
  } catch (...) {
    description = fmt::format("{}:{}: task {} failed with an unknown exception",
                              log::display_source_file(where.file_name()), where.line(), name);
  }
  if (log::crash_hook_installed()) {
    log::report_crash(description);
  } else {
    VLOG_ERROR(target, "{}", description);
  }
}

}  // namespace

struct TaskHandle::State {
  asio::any_io_executor strand;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};

  explicit State(asio::any_io_executor ex) : strand(own_strand(std::move(ex))) {}

  // A task started on a strand (a connection's, which its reader serves) runs on that strand
  // itself: a strand of a strand would take every resumption through both. A task started on an
  // io_context gets a strand of the context's concrete executor, so that each of its resumptions
  // reaches the context without a second type-erased executor under the strand.
  static asio::any_io_executor own_strand(asio::any_io_executor ex) {
    if (ex.target<asio::strand<asio::any_io_executor>>() || ex.target<asio::strand<asio::io_context::executor_type>>())
      return ex;
    if (const auto* plain = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*plain);
    return asio::make_strand(std::move(ex));
  }
};

void TaskHandle::cancel() const {
  if (!state_) return;
  asio::post(state_->strand, [s = state_] {
    if (!s->finished.load()) s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !state_ || state_->finished.load(); }

namespace {
std::atomic<std::size_t> g_live_tasks{0};
}  // namespace

std::size_t live_tasks() { return g_live_tasks.load(std::memory_order_relaxed); }

TaskHandle spawn(asio::any_io_executor executor, asio::awaitable<void> task, std::string name,
                 std::string target, std::source_location where) {
  auto state = std::make_shared<TaskHandle::State>(std::move(executor));
  g_live_tasks.fetch_add(1, std::memory_order_relaxed);
  asio::co_spawn(
      state->strand, std::move(task),
      asio::bind_cancellation_slot(
          state->signal.slot(),
          [state, name = std::move(name), target = std::move(target), where](std::exception_ptr e) {
            g_live_tasks.fetch_sub(1, std::memory_order_relaxed);
            state->finished.store(true);
            if (!e) return;
            report_task_failure(e, name, target, where);
          }));
  return TaskHandle(state);
}

}  // namespace vantrel_iphone_lib::runtime
