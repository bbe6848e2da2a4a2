#pragma once
// A WebSocket client that works frame by frame over a plain blocking socket: any opcode (pings,
// pongs, close frames with a reason), payloads that are not UTF-8, a client that stops reading.
// It costs the program under test no thread of its own, so the benchmark uses it too.
//
//   auto ws = vantrel_test::RawWs::connect(port);              // throws when refused
//   ws->send(RawWs::kText, R"({"action":"nosuch"})");
//   auto frame = ws->read(5s);                                  // none on time-out or end

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantrel_test {

class RawWs {
 public:
  static constexpr int kContinuation = 0x0;
  static constexpr int kText = 0x1;
  static constexpr int kBinary = 0x2;
  static constexpr int kClose = 0x8;
  static constexpr int kPing = 0x9;
  static constexpr int kPong = 0xA;

  struct Frame {
    int opcode = 0;
    std::string payload;
  };

  // A TCP connection to 127.0.0.1:port; nothing is sent. Throws when it is refused.
  static std::unique_ptr<RawWs> open(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      throw std::runtime_error("connection refused");
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<RawWs>(new RawWs(fd));
  }

  // Sends the opening handshake and answers the status of the reply (101 when accepted); 0 when
  // the connection ended without a reply.
  int handshake(std::optional<std::string> origin = std::nullopt,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (origin) request += "Origin: " + *origin + "\r\n";
    request += "\r\n";
    write_all(request);
    while (buffer_.find("\r\n\r\n") == std::string::npos)
      if (!fill(timeout)) return 0;
    auto end = buffer_.find("\r\n\r\n");
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    if (head.size() < 12 || !head.starts_with("HTTP/1.1 ")) return 0;
    return std::stoi(head.substr(9, 3));
  }

  // open() and a handshake that must be accepted.
  static std::unique_ptr<RawWs> connect(std::uint16_t port, std::optional<std::string> origin = std::nullopt) {
    auto ws = open(port);
    int status = ws->handshake(std::move(origin));
    if (status != 101) throw std::runtime_error("handshake refused: " + std::to_string(status));
    return ws;
  }

  ~RawWs() { ::close(fd_); }
  RawWs(const RawWs&) = delete;
  RawWs& operator=(const RawWs&) = delete;

  // One frame, masked as a client's must be. Returns false when the connection is gone.
  bool send(int opcode, std::string_view payload, bool fin = true) {
    std::string frame;
    frame += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xff);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    std::size_t start = frame.size();
    frame += payload;
    for (std::size_t i = start; i < frame.size(); ++i) frame[i] = static_cast<char>(frame[i] ^ mask[(i - start) % 4]);
    return write_all(frame);
  }
  bool send_text(std::string_view text) { return send(kText, text); }
  // A close frame with a status code and a reason (none: an empty close frame).
  bool send_close(std::optional<std::string_view> reason) {
    if (!reason) return send(kClose, "");
    std::string payload = "\x03\xe8";  // 1000, normal closure
    payload += *reason;
    return send(kClose, payload);
  }

  // The next frame; none when nothing came within `timeout` or the connection ended.
  std::optional<Frame> read(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto frame = take_frame()) return frame;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(left)) return std::nullopt;
    }
  }
  // The next text frame's payload, skipping nothing: a frame of another kind is an error.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto frame = read(timeout);
    if (!frame) return std::nullopt;
    if (frame->opcode != kText) throw std::runtime_error("expected a text frame, got opcode " + std::to_string(frame->opcode));
    return frame->payload;
  }

  // Whether the peer has closed the TCP connection (all it sent before is read and dropped);
  // waits at most `timeout`.
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      buffer_.clear();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!fill(left)) return eof_;
    }
  }

  // Makes the kernel keep little for this socket, so a client that stops reading is felt soon.
  void shrink_receive_buffer() {
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

  int fd() const { return fd_; }

 private:
  explicit RawWs(int fd) : fd_(fd) {}

  // Gives up when the peer takes nothing for 20 s: a server that stopped reading fails the test
  // instead of hanging it.
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 20000) <= 0) return false;
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads what is there (waiting at most `timeout`); false on time-out, end or error.
  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[65536];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<Frame> take_frame() {
    if (buffer_.size() < 2) return std::nullopt;
    auto byte = [this](std::size_t i) { return static_cast<unsigned char>(buffer_[i]); };
    std::size_t length = byte(1) & 0x7f;
    std::size_t head = 2;
    if (length == 126) {
      if (buffer_.size() < 4) return std::nullopt;
      length = (std::size_t(byte(2)) << 8) | byte(3);
      head = 4;
    } else if (length == 127) {
      if (buffer_.size() < 10) return std::nullopt;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | byte(2 + i);
      head = 10;
    }
    if (buffer_.size() < head + length) return std::nullopt;
    Frame frame{byte(0) & 0x0f, buffer_.substr(head, length)};
    buffer_.erase(0, head + length);
    return frame;
  }

  int fd_;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace vantrel_test
