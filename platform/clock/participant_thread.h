#pragma once
// A worker thread that takes part in an event loop's clock: started through the clock, told to
// stop, and joined by a pumping join (the loop thread keeps running posted work, Synchronize
// calls included, until the thread has finished), so a thread that is handing something to the
// loop thread when it is told to stop can always finish.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/clock/event_loop.h"

namespace tavrin {

class ParticipantThread {
 public:
  // body runs on the new thread; it should end soon after StopRequested() turns true, and a
  // clock wait inside it can include StopRequested() in its predicate to be woken by the stop.
  ParticipantThread(EventLoop& loop, std::string name, std::function<void(ParticipantThread&)> body);
  // Stops and joins.
  ~ParticipantThread();
  ParticipantThread(const ParticipantThread&) = delete;
  ParticipantThread& operator=(const ParticipantThread&) = delete;

  bool StopRequested() const { return stop_.load(); }
  // Sets the stop flag (waking clock waits that look at it). From any thread.
  void RequestStop();
  // Waits until the body has returned: from the loop thread by pumping, from another
  // participant by a clock wait. Calling it from inside a Synchronize call of this very thread
  // can never end: that is reported and the program stops.
  void Join();
  // True once the body has returned.
  bool Finished();
  std::thread::id Id() const { return id_; }

 private:
  EventLoop& loop_;
  std::atomic<bool> stop_{false};
  bool finished_ = false;  // guarded by the clock's lock
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace tavrin
