/*
 * Speaks the helper's line protocol: one connection per command, one line out, and the reply read
 * until the helper closes. Commands about a phone pass through send_udid_line, which puts the UDID
 * in front of the fields and builds the line; the others call send_command directly. send_command
 * fills in the address, then runs exchange on a new strand, where connecting, the check of the
 * peer's user and the talk follow one another. Typed functions on top parse the reply or drop it,
 * and pass errors on as Result values. app_list also spreads the parsing over one task per line.
 */
#include "apple/tethra.hpp"

#include <random>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "apple/detail/tcp_connect.hpp"
#include "apple/settings_cell.hpp"
#include "platform/socket_owner.hpp"
#include "store/channel.hpp"
#include "utils/log.hpp"
#include "utils/run_on.hpp"

namespace vantrel_iphone_lib::apple::tethra {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Turns socket errors into values, so that in exchange a broken connection ends the race with the
// timer at once instead of being held until the time limit.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// line is taken by value because the write buffer points into it and has to stay valid until
// async_write is done.
asio::awaitable<Result<std::string>> talk(tcp::socket& socket, std::string line, std::size_t limit) {
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(line), kTuple);
  (void)written;
  if (wec) co_return fail(wec.message());
  // The helper answers after one line and then closes: read to the end of the stream.
  std::string reply;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
    // Appended before the error is looked at, so bytes that arrive along with an error are not
    // lost. The limit is checked per chunk: the text can pass it by at most 64 KiB before the
    // exchange fails, and a reply of exactly limit bytes is accepted.
    reply.append(chunk.data(), n);
    if (reply.size() > limit) co_return failf("the helper's reply exceeds {} bytes", limit);
    // End of stream is the normal end of a reply; any other error discards what was read.
    if (rec == asio::error::eof) break;
    if (rec) co_return fail(rec.message());
  }
  co_return reply;
}

// The exchange itself, on a strand of its own so that the time limits and the socket never race.
asio::awaitable<Result<std::string>> exchange(std::string host, std::uint16_t port, std::string line,
                                              Settings limits) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  // host is copied rather than moved because the timeout message below still names it.
  auto connected = co_await detail::connect_within(socket, host, port, limits.connect_timeout);
  if (connected.timed_out)
    co_return failf("connecting to the helper at {}:{} timed out after {} ms", host, port,
                    limits.connect_timeout.count());
  if (!connected.resolved) co_return fail("could not resolve to any address");
  // The error of the last address tried when none connects.
  if (connected.error) co_return fail(connected.error.message());
  // The helper runs as this program's user; a process of another user on its port gets no line.
  if (auto ours = platform::peer_is_own_user(socket.native_handle()); !ours) co_return std::unexpected(ours.error());

  asio::steady_timer timer(ex);

  // Chosen before line is moved into talk. The time for the answer starts here, after connecting,
  // so a command may take up to connect_timeout plus this limit.
  auto limit = is_long_line(line) ? limits.long_line_timeout : limits.line_timeout;
  timer.expires_after(limit);
  auto answered = co_await (talk(socket, std::move(line), limits.reply_limit) || timer.async_wait(kTuple));
  boost::system::error_code ignored;
  // Closes the connection on success, failure and timeout alike, before the result is looked at;
  // an error from closing changes nothing.
  socket.close(ignored);
  if (answered.index() == 1)
    co_return failf("the helper did not answer within {} ms", limit.count());
  auto& reply = std::get<0>(answered);
  if (!reply) co_return std::unexpected(reply.error());
  // A reply that arrived whole may still report a failure; interpret_reply decides which Result
  // the text becomes.
  co_return interpret_reply(*reply);
}

// Common body of the commands with one field after the UDID, whose reply matters only as success
// or failure. words is a view, so its text must outlive the coroutine.
asio::awaitable<Result<void>> udid_builder(TethraClient client, std::string_view words, std::string field) {
  std::vector<std::string> fields;
  fields.push_back(std::move(field));
  auto reply = co_await send_udid_line(std::move(client), words, std::move(fields));
  if (!reply) co_return std::unexpected(reply.error());
  co_return Result<void>{};
}

// What one app-line parse task gives back.
struct ParseOutcome {
  // Empty without a failure when the line describes no app; app_list then leaves it out silently.
  std::optional<AppInfo> app;
  // Text of the exception that ended the parse.
  std::optional<std::string> failure;
};

// A coroutine around a plain call, so that co_spawn can run it and an exception from
// parse_app_line arrives in the completion handler instead of leaving app_list.
asio::awaitable<std::optional<AppInfo>> parse_task(std::string line) { co_return parse_app_line(line); }

}  // namespace

Settings settings() { return settings_cell_of<Settings>().get(); }
void set_settings(Settings s) { settings_cell_of<Settings>().set(std::move(s)); }

TethraClient local_client() {
  // Built from the settings at the moment of the call, without a UDID. It suits device_list and
  // list_udids; send_udid_line refuses it.
  auto s = settings();
  return TethraClient{s.host, std::nullopt, s.port};
}

// Sends the line exactly as given, so it must already carry its line ending.
asio::awaitable<Result<std::string>> send_command(TethraClient client, std::string line) {
  auto s = settings();
  // What the client names wins; a missing host or port comes from the settings. The same snapshot
  // then supplies the time limits, so a concurrent set_settings cannot mix old and new values
  // within one exchange.
  std::string host = client.host.value_or(s.host);
  std::uint16_t port = client.port.value_or(s.port);
  // A fresh strand per command: commands can run side by side, while the steps of one never
  // overlap.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await runtime::run_on(strand, exchange(std::move(host), port, std::move(line), std::move(s)));
}

asio::awaitable<Result<std::string>> send_udid_line(TethraClient client, std::string_view words,
                                                    std::vector<std::string> fields) {
  // Refused before any connection is made.
  if (!client.udid) co_return fail("tethra udid is not null");
  // The UDID becomes the first field: forward_add with ports 9100 and 8100 sends the UDID, "9100",
  // "8100" in that order.
  fields.insert(fields.begin(), *client.udid);
  auto line = build_line(words, fields);
  // Fields that cannot form a line end the command here, before the helper is contacted.
  if (!line) co_return std::unexpected(line.error());
  co_return co_await send_command(std::move(client), std::move(*line));
}

// Not a coroutine itself, like the nine wrappers after it: it hands on the awaitable of
// udid_builder, which already owns the moved arguments. Nothing is sent until the caller awaits
// it. The plain and tunnel variants differ only in their words, and the caller has to pick the
// right one for the phone.
asio::awaitable<Result<void>> app_launch(TethraClient c, std::string f) {
  return udid_builder(std::move(c), words::app_launch, std::move(f));
}
asio::awaitable<Result<void>> app_launch_tunnel(TethraClient c, std::string f) {
  return udid_builder(std::move(c), words::app_launch_tunnel, std::move(f));
}
asio::awaitable<Result<void>> app_stop(TethraClient c, std::string f) {
  return udid_builder(std::move(c), words::app_stop, std::move(f));
}
asio::awaitable<Result<void>> app_stop_tunnel(TethraClient c, std::string f) {
  return udid_builder(std::move(c), words::app_stop_tunnel, std::move(f));
}
asio::awaitable<Result<void>> app_install(TethraClient c, std::string f) {
  return udid_builder(std::move(c), words::app_install, std::move(f));
}
asio::awaitable<Result<void>> app_install_tunnel(TethraClient c, std::string f) {
  return udid_builder(std::move(c), words::app_install_tunnel, std::move(f));
}
asio::awaitable<Result<void>> app_uninstall(TethraClient c, std::string f) {
  return udid_builder(std::move(c), words::app_uninstall, std::move(f));
}
asio::awaitable<Result<void>> app_uninstall_tunnel(TethraClient c, std::string f) {
  return udid_builder(std::move(c), words::app_uninstall_tunnel, std::move(f));
}
asio::awaitable<Result<void>> screenshot_save(TethraClient c, std::string f) {
  return udid_builder(std::move(c), words::screenshot_save, std::move(f));
}
asio::awaitable<Result<void>> screenshot_save_tunnel(TethraClient c, std::string f) {
  return udid_builder(std::move(c), words::screenshot_save_tunnel, std::move(f));
}

asio::awaitable<Result<void>> forward_add(TethraClient client, std::uint16_t local_port,
                                          std::uint16_t device_port) {
  // The order is part of the line: the port on the PC first, then the one on the phone.
  std::vector<std::string> fields{std::to_string(local_port), std::to_string(device_port)};
  auto reply = co_await send_udid_line(std::move(client), words::forward_add, std::move(fields));
  if (!reply) co_return std::unexpected(reply.error());
  co_return Result<void>{};
}

asio::awaitable<Result<DeviceEntry>> device_info(TethraClient client) {
  auto reply = co_await send_udid_line(std::move(client), words::device_info);
  if (!reply) co_return std::unexpected(reply.error());
  co_return parse_device_entry(*reply);
}

asio::awaitable<Result<std::vector<DeviceEntry>>> device_list(TethraClient client) {
  // Asks about no particular phone, so a UDID in the client is ignored and the line is just the
  // words and the line ending.
  auto reply = co_await send_command(std::move(client), std::string(words::device_list) + "\n");
  if (!reply) co_return std::unexpected(reply.error());
  co_return parse_device_list(*reply);
}

asio::awaitable<Result<std::vector<std::string>>> list_udids(TethraClient client) {
  auto reply = co_await send_command(std::move(client), std::string(words::list) + "\n");
  if (!reply) co_return std::unexpected(reply.error());
  co_return split_lines(*reply);
}

asio::awaitable<Result<std::vector<AppInfo>>> app_list(TethraClient client) {
  auto reply = co_await send_udid_line(std::move(client), words::app_list);
  if (!reply) co_return std::unexpected(reply.error());
  auto ex = co_await asio::this_coro::executor;

  // One task per line, all started before any is awaited; awaited in line order.
  std::vector<store::OneShotReceiver<ParseOutcome>> outcomes;
  for (auto& line : split_lines(*reply)) {
    auto [sender, receiver] = store::one_shot<ParseOutcome>(ex);
    outcomes.push_back(std::move(receiver));
    asio::co_spawn(ex, parse_task(std::move(line)),
                   [sender = std::move(sender)](std::exception_ptr e, std::optional<AppInfo> app) mutable {
                     ParseOutcome outcome;
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& failure) {
                         outcome.failure = failure.what();
                       } catch (...) {
                         outcome.failure = "unknown exception";
                       }
                     } else {
                       outcome.app = std::move(app);
                     }
                     sender.send(std::move(outcome));
                   });
  }
  std::vector<AppInfo> apps;
  for (auto& receiver : outcomes) {
    auto outcome = co_await receiver.receive();
    // No outcome arrived at all, which is logged like a failed parse.
    if (!outcome) {
      VLOG_ERROR(kLogTarget, "任务失败: {}", "task cancelled");
    } else if (outcome->failure) {
      VLOG_ERROR(kLogTarget, "任务失败: {}", *outcome->failure);
    } else if (outcome->app) {
      // One bad line costs only its own entry: if the second of three lines throws, the first and
      // third app are still returned.
      apps.push_back(std::move(*outcome->app));
    }
  }
  co_return apps;
}

Uuid random_uuid() {
  // One engine per thread, seeded on the first call there, so threads need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  Uuid uuid;
  // Each draw fills eight bytes, lowest first, so the size of a Uuid must be a multiple of 8.
  for (std::size_t i = 0; i < uuid.size(); i += 8) {
    std::uint64_t r = engine();
    for (std::size_t k = 0; k < 8; ++k) uuid[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  // Replaces the upper four bits and keeps the random lower ones: 0xAB becomes 0x4B.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
  // Replaces the top two bits: 0x12 becomes 0x92 and 0xFF becomes 0xBF.
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid;
}

nlohmann::json json_value_clone(const nlohmann::json& value) { return value; }

}  // namespace vantrel_iphone_lib::apple::tethra

namespace vantrel_iphone_lib::apple::service {

boost::asio::awaitable<Result<std::uint8_t>> ios_version_class(tethra::TethraClient client) {
  // Costs a full exchange with the helper on each call, as nothing is remembered here. An error is
  // passed on, so callers can tell an unreachable phone from a version class.
  auto entry = co_await tethra::device_info(std::move(client));
  if (!entry) co_return std::unexpected(entry.error());
  co_return tethra::version_class_of(entry->version);
}

}  // namespace vantrel_iphone_lib::apple::service
