/*
 * Supplies the steps that the command handlers put together: checking a PC path, aiming the helper
 * client at one phone, choosing the line form, and reaching the phone's agent through the session
 * id and port in its record.
 */
#include "apple/command/common.hpp"

#include <cstdio>

#include "model/link_text.hpp"
#include "platform/program_file.hpp"
#include "store/device_record.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::apple::command {

Result<std::string> pc_path(const std::string& path, shell::services::Access access) {
  auto checked = shell::services::page_paths()->reach(path, access);
  if (!checked) return std::unexpected(checked.error());
  // The test looks at the resolved path rather than the written one, since the resolved path is
  // what gets returned and written to; the refusal text is built from the written one.
  if (access == shell::services::Access::write && platform::is_program_file(checked->real))
    return fail(shell::services::program_file_refusal(checked->written));
  return checked->real.string();
}

tethra::TethraClient phone_client(const std::string& serial) {
  auto client = tethra::local_client();
  client.udid = serial;
  return client;
}

asio::awaitable<Result<bool>> uses_tunnel(const std::string& serial, const tethra::TethraClient& client) {
  auto version_class = co_await service::ios_version_class(client.clone());
  if (!version_class) {
    VLOG_ERROR(kLogTarget, "设备:{}运行app错误:{}", serial, version_class.error().message);
    co_return std::unexpected(version_class.error());
  }
  // Class 2 alone selects the tunnel form; any other class takes the plain line.
  co_return *version_class == 2;
}

asio::awaitable<std::string> session_of(store::DeviceRecord& record) {
  // The guard lives until the coroutine ends and the string is copied before that, so the caller
  // owns its text and holds no lock.
  auto guard = co_await record.session_id.lock();
  co_return std::string(*guard);
}

std::string agent_base(const store::DeviceRecord& record) {
  return model::local_url(record.wda_port.load(std::memory_order_relaxed));
}

void print_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  // The line end is joined on first so that the whole line goes out in one call. The flush matters
  // when standard output is a pipe or a file, which is usually buffered in blocks.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vantrel_iphone_lib::apple::command
