/*
 * Supplies the store template's non-template helpers: failure logging and the choice of a
 * receiver's executor.
 */
#include "store/actor.hpp"

#include <boost/asio/io_context.hpp>

#include "utils/log.hpp"

namespace vantrel_iphone_lib::store::detail {

void log_request_failure(const std::string& target, const char* what) {
  VLOG_ERROR(target, "store request failed: {}", what);
}

asio::any_io_executor receiver_executor(const asio::any_io_executor& caller) {
  // Only these two strand types are unwrapped, one layer deep; other executors come back
  // unchanged.
  if (auto* s = caller.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (auto* s = caller.target<asio::strand<asio::io_context::executor_type>>())
    return s->get_inner_executor();
  return caller;
}

}  // namespace vantrel_iphone_lib::store::detail
