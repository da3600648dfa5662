#pragma once
// The user-interface thread's loop as the protocol code sees it: a clock, waits that keep
// processing pending work, and a way for worker threads to run code on that thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "platform/clock/time_source.h"

namespace tavrin {

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  virtual int64_t MillisecondClock() = 0;                  // monotonic milliseconds
  virtual void PumpWait(int ms) = 0;                       // wait, processing pending work
  virtual void Synchronize(std::function<void()> fn) = 0;  // from a worker: run on the UI thread, wait
  virtual void Post(std::function<void()> fn) = 0;         // from anywhere: run on the UI thread later
  // The clock every other wait (reader threads, simulator) must use alongside this loop.
  virtual TimeSource& Time() = 0;
};

// An event loop driven by a TimeSource: the thread that constructs it is the UI thread.
// PlainEventLoop (real time) and VirtualEventLoop (virtual time) are this with their clocks.
class ClockedEventLoop : public EventLoop {
 public:
  explicit ClockedEventLoop(TimeSource& time);
  int64_t MillisecondClock() override { return time_.NowMs(); }
  void PumpWait(int ms) override;
  void Synchronize(std::function<void()> fn) override;
  void Post(std::function<void()> fn) override;
  TimeSource& Time() override { return time_; }

  // Runs what is queued now, without waiting. Returns the number of tasks run.
  int ProcessPending();
  bool OnLoopThread() const { return std::this_thread::get_id() == owner_; }

 private:
  TimeSource& time_;
  std::thread::id owner_;
  std::deque<std::function<void()>> queue_;  // guarded by time_'s lock (Mutate / predicates)
};

class PlainEventLoop final : public ClockedEventLoop {
 public:
  PlainEventLoop() : ClockedEventLoop(clock_) {}

 private:
  RealTimeSource clock_;
};

// Tests: the constructing thread takes part in virtual time for the loop's lifetime.
class VirtualEventLoop final : public ClockedEventLoop {
 public:
  VirtualEventLoop() : ClockedEventLoop(clock_), self_(clock_) {}
  VirtualTimeSource& Clock() { return clock_; }

 private:
  VirtualTimeSource clock_;
  VirtualTimeSource::Participant self_;
};

}  // namespace tavrin
