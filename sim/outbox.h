#pragma once
// A socket connection's outgoing side, for a sender that must never block on its peer.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tavrin::sim {

// Frames leave in the order they were sent. A frame goes straight into the socket when it fits;
// what does not (a peer that is not reading) waits in the backlog for Flush, which runs on a
// thread of its own. So the simulator's scheduler sends a device's answer the moment it falls
// due, with no thread to wake on the way, and never blocks on a client. A peer that stays stuck
// (a flush that outlasts the socket's send limit, or a backlog past its limit) loses its
// connection: the socket is shut down.
class Outbox {
 public:
  Outbox(int fd, size_t maxBacklog) : fd_(fd), maxBacklog_(maxBacklog) {}

  // Never blocks on the peer. False once the connection is broken.
  bool Send(const std::vector<uint8_t>& frame);
  // The flusher: returns after Close once the backlog is out, or when the connection breaks.
  void Flush();
  void Close();

 private:
  bool BreakLocked();

  int fd_;
  size_t maxBacklog_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint8_t> backlog_;
  bool flushing_ = false;
  bool broken_ = false;
  bool closed_ = false;
};

}  // namespace tavrin::sim
