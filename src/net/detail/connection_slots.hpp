#pragma once
// How many accepted connections a server serves at once. Up to `limit` are served; later ones
// wait, accepted but not read, in a queue of `queue_limit`, and are served in their order as
// served ones end; one that finds the queue full is closed at once. Memory then stays bounded
// whatever the number of connections a client opens: a waiting connection costs a descriptor and
// the kernel's buffers, nothing of the program's.
//
//   ConnectionSlots<> slots(256, 1024);
//   switch (slots.admit(socket)) { case Admit::serve: spawn(session(std::move(socket))); ... }
//   // when a session ends:
//   if (auto next = slots.release()) spawn(session(std::move(*next)));

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace vantrel_iphone_lib::net::detail {

template <class Socket = boost::asio::ip::tcp::socket>
class ConnectionSlots {
 public:
  enum class Admit { serve, queued, refused };

  ConnectionSlots(std::size_t limit, std::size_t queue_limit)
      : limit_(limit == 0 ? 1 : limit), queue_limit_(queue_limit) {}

  // serve: the caller serves the socket now. queued: the socket was taken into the queue.
  // refused: the queue is full (or the server stopped); the caller closes the socket.
  Admit admit(Socket& socket) {
    std::lock_guard lock(mutex_);
    if (stopped_) return Admit::refused;
    if (served_ < limit_) {
      ++served_;
      return Admit::serve;
    }
    if (queue_.size() >= queue_limit_) return Admit::refused;
    queue_.push_back(std::move(socket));
    return Admit::queued;
  }

  // A served connection has ended: the queued socket to serve in its place, if any.
  std::optional<Socket> release() {
    std::lock_guard lock(mutex_);
    if (!stopped_ && !queue_.empty()) {
      Socket next = std::move(queue_.front());
      queue_.pop_front();
      return next;
    }
    if (served_ > 0) --served_;
    return std::nullopt;
  }

  // The server stops: nothing more is admitted; the queued sockets are handed back to be closed.
  std::vector<Socket> stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    std::vector<Socket> out;
    for (auto& s : queue_) out.push_back(std::move(s));
    queue_.clear();
    return out;
  }

  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  const std::size_t limit_;
  const std::size_t queue_limit_;
  mutable std::mutex mutex_;
  std::size_t served_ = 0;
  std::deque<Socket> queue_;
  bool stopped_ = false;
};

}  // namespace vantrel_iphone_lib::net::detail
