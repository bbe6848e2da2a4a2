#pragma once
// Single instance: a second start hands its working directory and arguments to the running
// instance over a Unix socket in a per-user folder of mode 0700.
//
// Frame on the socket: the data tag (32 bits, little endian), the data length (32 bits, little
// endian) and the data. The receiver answers one byte once it has handled the frame. It takes
// frames only from its own user, bounds their size and gives a silent peer two seconds.
//
//   // running instance
//   auto server = single_instance::Server::listen(*single_instance::socket_path(kClass),
//                                                 [](const single_instance::Message& m) {...});
//   // second start
//   bool handed_over = single_instance::send(*single_instance::socket_path(kClass), 1542, text);

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::platform::single_instance {

inline constexpr std::size_t kMaxData = 256 * 1024;
inline constexpr std::chrono::milliseconds kPeerTimeout{2000};

// The folder for the sockets: $XDG_RUNTIME_DIR/vantrel_iphone, or /tmp/vantrel_iphone-<uid>
// without one. Created with mode 0700; an existing one that is not a real folder of this user
// with no rights for others is refused.
Result<std::filesystem::path> runtime_folder();
// runtime_folder() / (name + ".sock").
Result<std::filesystem::path> socket_path(std::string_view name);

std::string encode_frame(std::uint32_t tag, std::string_view data);

// The hand-over text: the working directory, "|", the arguments joined with "|", and a NUL
// byte, which counts in the data length. Nothing is escaped.
std::string hand_over_text(std::string_view working_directory, const std::vector<std::string>& args);

struct Message {
  std::uint32_t tag = 0;
  std::string data;  // as sent, the NUL included
  uid_t peer_uid = 0;
  pid_t peer_pid = 0;
  // The hand-over text read back: the part before the first "|" and the parts after it.
  std::string working_directory() const;
  std::vector<std::string> args() const;
};

// Sends one frame and waits for the receiver's answer. False when nobody listens on the socket;
// an error when a receiver was there but did not confirm the frame in time.
Result<bool> send(const std::filesystem::path& socket, std::uint32_t tag, std::string_view data,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The receiving side. Frames are handled one at a time on a thread of the server; the handler
// runs there, so it should hand its work on rather than block.
class Server {
 public:
  using Handler = std::function<void(const Message&)>;
  // An error when another live instance holds the socket, or it cannot be made.
  static Result<std::unique_ptr<Server>> listen(const std::filesystem::path& socket, Handler handler);
  ~Server();  // stops the thread and removes the socket
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel_iphone_lib::platform::single_instance
