#pragma once
// Running a coroutine on another executor (a strand, usually) and waiting for its result.
//
//   auto strand = asio::make_strand(co_await asio::this_coro::executor);
//   auto reply = co_await runtime::run_on(strand, exchange(socket, line));
//
// Use this in place of `co_await asio::co_spawn(executor, task, asio::use_awaitable)`. With that
// form Asio 1.81 hands a cancellation of the waiting task over to `executor` with a pointer into
// the waiter's cancellation slot; when the task ends first, the waiter frees the slot and the
// handed-over cancellation then touches freed memory (a cancelled task that was waiting on a
// strand crashes now and then). Here the cancellation is handed over with a signal that lives as
// long as anything refers to it, and it reaches `task` on `executor`.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel_iphone_lib::runtime {

template <class T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  auto signal = std::make_shared<asio::cancellation_signal>();
  // The waiter's slot forwards to the shared signal; the waiter clears the slot once the task
  // has ended, and a forward already on its way still finds the signal.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([signal, executor](asio::cancellation_type type) {
      asio::dispatch(executor, [signal, type] { signal->emit(type); });
    });
  }
  co_return co_await asio::co_spawn(executor, std::move(task),
                                    asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

}  // namespace vantrel_iphone_lib::runtime
