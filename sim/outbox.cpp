/*
 * Send and Flush share one backlog under one mutex: Send appends what the socket does not take at
 * once, and Flush swaps the whole backlog out and writes it with the lock released.
 */
#include "sim/outbox.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/hid/sim_wire.h"

namespace tavrin::sim {

bool Outbox::Send(const std::vector<uint8_t>& frame) {
  std::lock_guard lock(mutex_);
  if (broken_) return false;
  size_t sent = 0;
  // While Flush writes, the backlog may be empty though its bytes are still going out; without the
  // flushing_ test this frame could land in the middle of them.
  if (backlog_.empty() && !flushing_) {
    ssize_t n;
    do {
      n = ::send(fd_, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return BreakLocked();
    sent = n < 0 ? 0 : size_t(n);
    if (sent == frame.size()) return true;
  }
  if (backlog_.size() + frame.size() - sent > maxBacklog_) return BreakLocked();
  backlog_.insert(backlog_.end(), frame.begin() + long(sent), frame.end());
  changed_.notify_all();
  return true;
}

void Outbox::Flush() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return broken_ || closed_ || !backlog_.empty(); });
    // Close alone does not end the loop: a backlog still waiting is written first.
    if (broken_ || backlog_.empty()) return;
    std::vector<uint8_t> out;
    out.swap(backlog_);
    flushing_ = true;
    lock.unlock();
    const bool ok = simwire::SendFrame(fd_, out);  // waits at most the socket's send limit
    lock.lock();
    flushing_ = false;
    if (!ok) {
      BreakLocked();
      return;
    }
  }
}

void Outbox::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool Outbox::BreakLocked() {
  broken_ = true;
  backlog_.clear();
  ::shutdown(fd_, SHUT_RDWR);  // the peer is gone or stuck: end the connection
  changed_.notify_all();
  return false;
}

}  // namespace tavrin::sim
