// A program that starts one job through the job store, writes the job's process id to a file and
// waits to be killed. The job store test kills it and checks that the job went with it.
//
//   job_store_host <program> <report file>     runs "<program> 60" as the job "host"
//
// Exit codes: 1 wrong arguments, 2 the start failed, 3 the job's process was not found once,
// 4 nobody killed it within a minute.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "store/job.hpp"
#include "utils/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

using namespace vantrel_iphone_lib;

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  std::string program = argv[1];
  runtime::program().start(2);
  store::job::JobSpec spec{"host", program, {"60"}};
  auto future = boost::asio::co_spawn(runtime::program().executor(), store::job::start(std::move(spec)),
                                      boost::asio::use_future);
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) std::_Exit(2);
  auto started = future.get();
  if (!started || !*started) std::_Exit(2);
  auto pids = platform::find_processes(std::filesystem::path(program).filename().string());
  if (!pids || pids->size() != 1) std::_Exit(3);
  std::ofstream(argv[2]) << pids->front() << "\n";
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::_Exit(4);
}
