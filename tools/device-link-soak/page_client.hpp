#pragma once
// The page's side of the client center's WebSocket, as a browser keeps it: a plain blocking
// socket, sends queue bytes on it (several texts go out in one write), and a thread of its own
// reads the announcements and hands each text to a callback. It costs the device link's threads
// nothing, so that what it measures is the device link's own work.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace soak {

class PageClient {
 public:
  // Connects and does the handshake; throws std::runtime_error when either fails.
  PageClient(std::uint16_t port, std::function<void(const std::string&)> on_text)
      : on_text_(std::move(on_text)), socket_(io_) {
    namespace asio = boost::asio;
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
    auto request = fmt::format(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        port);
    asio::write(socket_, asio::buffer(request));
    asio::read_until(socket_, incoming_, "\r\n\r\n");
    std::string head(asio::buffers_begin(incoming_.data()), asio::buffers_end(incoming_.data()));
    if (!head.starts_with("HTTP/1.1 101"))
      throw std::runtime_error("page handshake refused: " + head.substr(0, head.find("\r\n")));
    incoming_.consume(head.find("\r\n\r\n") + 4);
    reader_ = std::thread([this] { read_loop(); });
  }
  ~PageClient() {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    if (reader_.joinable()) reader_.join();
  }
  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;

  // Sends the texts as one write, each its own frame. Answers when the write began, in
  // microseconds on the system clock (phone-sim's records use the same clock); none when the
  // write failed.
  std::optional<std::int64_t> send(const std::vector<std::string>& texts) {
    std::string bytes;
    for (const auto& t : texts) append_frame(bytes, 0x1, t);
    std::lock_guard lock(write_mutex_);
    auto at = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    if (ec) return std::nullopt;
    return at;
  }

  // Sends a close frame and waits (at most a few seconds) for the server's side to end.
  void close() {
    std::string bytes;
    append_frame(bytes, 0x8, std::string("\x03\xe8", 2));
    {
      std::lock_guard lock(write_mutex_);
      boost::system::error_code ec;
      boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    }
    for (int i = 0; i < 500 && !ended_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The server's side has ended (closed, or the socket failed).
  bool ended() const { return ended_.load(); }

 private:
  static void append_frame(std::string& out, std::uint8_t opcode, const std::string& payload) {
    static constexpr std::uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
    out.push_back(static_cast<char>(0x80 | opcode));
    auto n = payload.size();
    if (n < 126) {
      out.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      out.push_back(static_cast<char>(0x80 | 126));
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n & 0xFF));
    } else {
      out.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
    for (auto m : kMask) out.push_back(static_cast<char>(m));
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ kMask[i % 4]));
  }

  bool fill(std::size_t n) {
    boost::system::error_code ec;
    if (incoming_.size() < n)
      boost::asio::read(socket_, incoming_, boost::asio::transfer_at_least(n - incoming_.size()), ec);
    return incoming_.size() >= n;
  }
  std::string take(std::size_t n) {
    auto begin = boost::asio::buffers_begin(incoming_.data());
    std::string out(begin, begin + static_cast<long>(n));
    incoming_.consume(n);
    return out;
  }

  void read_loop() {
    std::string message;
    for (;;) {
      if (!fill(2)) break;
      auto head = take(2);
      auto opcode = static_cast<std::uint8_t>(head[0]) & 0x0F;
      bool fin = static_cast<std::uint8_t>(head[0]) & 0x80;
      std::uint64_t n = static_cast<std::uint8_t>(head[1]) & 0x7F;
      if (n == 126 || n == 127) {
        std::size_t width = n == 126 ? 2 : 8;
        if (!fill(width)) break;
        n = 0;
        for (char c : take(width)) n = (n << 8) | static_cast<std::uint8_t>(c);
      }
      if (!fill(n)) break;
      auto payload = take(n);
      if (opcode == 0x8) break;
      if (opcode == 0x9) {
        std::string pong;
        append_frame(pong, 0xA, payload);
        std::lock_guard lock(write_mutex_);
        boost::system::error_code ec;
        boost::asio::write(socket_, boost::asio::buffer(pong), ec);
        continue;
      }
      if (opcode == 0xA) continue;
      message += payload;
      if (!fin) continue;
      on_text_(message);
      message.clear();
    }
    ended_.store(true);
  }

  std::function<void(const std::string&)> on_text_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::streambuf incoming_;
  std::mutex write_mutex_;
  std::atomic<bool> ended_{false};
  std::thread reader_;
};

}  // namespace soak
