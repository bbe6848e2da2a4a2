#include "apple/command/file.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "apple/command/common.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::apple::command {

namespace {

// Which of a pull's or push's two paths lies on the PC, and how it is used there.
enum class PcSide { none, source_read, destination_write };

struct FileCommand {
  std::string_view words;
  bool answers_listing;      // file_view answers the helper's text; the others null
  std::string_view failure;  // between the serial and the error in the log line
  PcSide pc = PcSide::none;
};

constexpr FileCommand kView{tethra::words::file_view, true, " 查询手机文件列表错误: "};
constexpr FileCommand kPull{tethra::words::file_pull, false, " 拉取手机文件错误: ", PcSide::destination_write};
constexpr FileCommand kPush{tethra::words::file_push, false, " 推送文件到手机错误: ", PcSide::source_read};
constexpr FileCommand kRemove{tethra::words::file_remove, false, " 删除手机文件或目录错误: "};
constexpr FileCommand kMkdir{tethra::words::file_mkdir, false, " 创建手机目录错误: "};

asio::awaitable<void> run(shell::Invoke& call, const FileCommand& command, std::string serial,
                          std::vector<std::string> fields) {
  auto reply = co_await tethra::send_udid_line(phone_client(serial), command.words, std::move(fields));
  if (!reply) VLOG_ERROR(kLogTarget, "设备:{}{}{}", serial, command.failure, reply.error().message);
  if (command.answers_listing)
    app::resolve_text(call.reply, reply ? *reply : std::string());
  else
    app::resolve_null(call.reply);
}

// serial and one phone path.
asio::awaitable<void> one_path(shell::Invoke call, const FileCommand& command) {
  auto args = args_or_reject<std::string, std::string>(call, "serial", "path");
  if (!args) co_return;
  auto& [serial, path] = *args;
  std::vector<std::string> fields;
  fields.push_back(std::move(path));
  co_await run(call, command, std::move(serial), std::move(fields));
}

// serial, a source and a destination.
asio::awaitable<void> two_paths(shell::Invoke call, const FileCommand& command) {
  auto args = args_or_reject<std::string, std::string, std::string>(call, "serial", "srcPath", "dstPath");
  if (!args) co_return;
  auto& [serial, source, destination] = *args;
  // The PC side is where the page reaches on disk, and nowhere else.
  if (command.pc != PcSide::none) {
    const bool pull = command.pc == PcSide::destination_write;
    std::string& pc = pull ? destination : source;
    auto checked = pc_path(pc, pull ? shell::services::Access::write : shell::services::Access::read);
    if (!checked) {
      VLOG_ERROR(kLogTarget, "设备:{}{}{}", serial, command.failure, checked.error().message);
      app::resolve_null(call.reply);
      co_return;
    }
    pc = std::move(*checked);
  }
  std::vector<std::string> fields;
  fields.push_back(std::move(source));
  fields.push_back(std::move(destination));
  co_await run(call, command, std::move(serial), std::move(fields));
}

}  // namespace

asio::awaitable<void> on_file_view(shell::Invoke call) { return one_path(std::move(call), kView); }
asio::awaitable<void> on_file_pull(shell::Invoke call) { return two_paths(std::move(call), kPull); }
asio::awaitable<void> on_file_push(shell::Invoke call) { return two_paths(std::move(call), kPush); }
asio::awaitable<void> on_file_remove(shell::Invoke call) { return one_path(std::move(call), kRemove); }
asio::awaitable<void> on_file_mkdir(shell::Invoke call) { return one_path(std::move(call), kMkdir); }

}  // namespace vantrel_iphone_lib::apple::command
