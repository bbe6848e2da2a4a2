#pragma once
// The program's two asynchronous runtimes and the one way of starting a task on them.
//
// "The program's runtime" runs background work (stores, device link, servers); "the shell's task
// runtime" runs the page's command calls. Each is an io_context served by a pool of threads.
// Every task is a coroutine started with `spawn`, which logs and contains whatever the coroutine
// throws, so that no task can end the process.

#include <atomic>
#include <memory>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace vantrel_iphone_lib::runtime {

namespace asio = boost::asio;

// An io_context with its own pool of threads. Threads start with start() and end with stop().
class ThreadPoolContext {
 public:
  ThreadPoolContext() = default;
  ThreadPoolContext(const ThreadPoolContext&) = delete;
  ThreadPoolContext& operator=(const ThreadPoolContext&) = delete;
  ~ThreadPoolContext();

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }

  void start(unsigned threads);
  // Stops the context and joins its threads; tasks still suspended are destroyed with it.
  void stop();
  bool running() const { return !threads_.empty(); }

 private:
  asio::io_context context_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

// The program's runtime and the shell's task runtime, created on first use.
ThreadPoolContext& program();
ThreadPoolContext& shell();

// Handle of a spawned task: it can be cancelled and asked whether it has ended.
class TaskHandle {
 public:
  struct State;
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Asks the task to stop at its next suspension point (terminal cancellation).
  void cancel() const;
  bool finished() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<State> state_;
};

// Runs `task` as a task of its own on `executor` (inside a strand of it, or on `executor` itself
// when that is a strand, so that cancel() is safe from any thread). Whatever it throws is logged under `target` with `name` and the
// place it was started from; the process goes on.
TaskHandle spawn(asio::any_io_executor executor, asio::awaitable<void> task, std::string name,
                 std::string target = "vantrel_iphone_lib",
                 std::source_location where = std::source_location::current());

// How many tasks started with `spawn` have not ended yet (a figure for leak checks).
std::size_t live_tasks();

}  // namespace vantrel_iphone_lib::runtime
