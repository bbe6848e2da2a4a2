#pragma once
// The file commands: one helper line each about one phone's file system. Paths go to the helper
// as the page gives them (the PC path is the one the user picked), under the line's field rules;
// nothing here opens a file or runs a program.
//
//   file_view   serial, path              → the listing text, "" on failure
//   file_pull   serial, srcPath, dstPath  → null
//   file_push   serial, srcPath, dstPath  → null
//   file_remove serial, path              → null
//   file_mkdir  serial, path              → null

#include <boost/asio/awaitable.hpp>

#include "shell/invoke.hpp"

namespace vantrel_iphone_lib::apple::command {

boost::asio::awaitable<void> on_file_view(shell::Invoke call);
boost::asio::awaitable<void> on_file_pull(shell::Invoke call);
boost::asio::awaitable<void> on_file_push(shell::Invoke call);
boost::asio::awaitable<void> on_file_remove(shell::Invoke call);
boost::asio::awaitable<void> on_file_mkdir(shell::Invoke call);

}  // namespace vantrel_iphone_lib::apple::command
