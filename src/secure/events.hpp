#pragma once
// The account service's pushed messages: one long-lived POST to "<account>/events" whose reply body
// arrives piece by piece. Each piece is tested for a few markers and becomes a page event through
// the event store (ticket replies, client notices, an invalid token, the stream's health). The
// receiver re-opens the stream alone after every failure, and at once when sign-in or sign-out
// calls request_events_reconnect (nothing already received is lost on the way).
//
//   runtime::spawn(ex, secure::api::run_receive_event(), "receive_event", "vantrel_iphone_lib");

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::secure::api {

// Waits and seams of the receiver; tests shorten the waits and catch the events.
struct ReceiverSettings {
  std::chrono::milliseconds connect_timeout{20000};
  // No piece for this long ends the stream (counted afresh for every piece).
  std::chrono::milliseconds read_limit{120000};
  // After a failed request, the end of a stream, a silent stream and a "Bad Gateway" piece; a read
  // error waits twice as long.
  std::chrono::milliseconds pause{5000};
  // The installation's brand code; an error ends the receiver.
  std::function<Result<std::string>()> brand_code;
  // The computer identity and the login token (the token cache); empty when unknown.
  std::function<std::string()> computer_id;
  std::function<std::string()> token;
  // Hands one page event text ("name@@payload") on; waits while the page's channel is full.
  std::function<boost::asio::awaitable<void>(std::string)> send;
};
ReceiverSettings default_receiver_settings();
ReceiverSettings receiver_settings();
void use_receiver_settings(ReceiverSettings settings);

// What one piece of the stream asks for.
struct ChunkOutcome {
  std::optional<std::string> event;  // the page event text to send
  bool pause = false;                // wait before reading on ("Bad Gateway")
};
// The marker tests on one piece's text (invalid UTF-8 already replaced).
ChunkOutcome classify_chunk(std::string_view text);

// The event parameters' JSON text: {"brand_code","computer_id","token","cur_version"} in this order.
std::string event_params_json(std::string_view brand_code, std::string_view computer_id, std::string_view token);

// Runs for as long as the program does; returns only with the error that stopped it (no account
// address, no brand code, a failed encryption).
boost::asio::awaitable<Result<void>> receive_event();
// The detached task: runs receive_event and logs why it ended ("接收推送消息错误: ").
boost::asio::awaitable<void> run_receive_event();

}  // namespace vantrel_iphone_lib::secure::api
