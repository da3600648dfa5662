#pragma once
// The user-interface thread's loop as the protocol code sees it: a clock, waits that keep
// processing pending work, timers, and a way for worker threads to run code on that thread.
//
// A pass of the loop runs the work that was queued when the pass started (work queued during
// the pass waits for the next one), the timers that are due, and the toolkit's own events
// where there is a toolkit. A wait ends at its deadline whatever is still queued.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock/time_source.h"

namespace tavrin {

using TimerId = int;
inline constexpr int kWaitForever = -1;

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  virtual int64_t MillisecondClock() = 0;  // monotonic milliseconds
  // Waits ms milliseconds, processing pending work. PumpWait(0) is a yield: it processes what is
  // pending and lets the other threads run; on virtual time it lets the clock move on by at most
  // one millisecond, so a loop that polls with it never holds time still.
  virtual void PumpWait(int ms) = 0;
  // Waits, processing pending work, until pred() holds or ms have passed (kWaitForever: no
  // limit). pred() reads state changed inside Time().Mutate() by any thread, or state of the
  // loop thread itself (changed by posted work and Synchronize calls): other threads evaluate
  // it, under the clock's lock, only while the loop thread sleeps. Returns the last value of
  // pred().
  virtual bool PumpUntil(const std::function<bool()>& pred, int ms) = 0;
  // From a worker: run fn on the loop thread and wait until it has run. From the loop thread:
  // run fn now.
  virtual void Synchronize(std::function<void()> fn) = 0;
  // From anywhere: run fn on the loop thread in a later pass.
  virtual void Post(std::function<void()> fn) = 0;
  // Calls fn on the loop thread every periodMs, from the loop's waits (and, in the Qt programs,
  // from the main loop). Missed periods are not made up. Loop thread only.
  virtual TimerId AddTimer(int periodMs, std::function<void()> fn) = 0;
  virtual void RemoveTimer(TimerId id) = 0;
  // The clock every other wait (reader threads, simulator) must use alongside this loop.
  virtual TimeSource& Time() = 0;
  virtual bool OnLoopThread() const = 0;
  // True while the loop thread is running a Synchronize call made by that thread: joining it
  // there would wait for ever (the thread waits for the call to end).
  virtual bool RunningSynchronizeFrom(std::thread::id thread) const = 0;
};

// An event loop driven by a TimeSource: the thread that constructs it is the loop thread.
// PlainEventLoop (real time) and VirtualEventLoop (virtual time) are this with their clocks;
// the Qt loops add the toolkit's events.
class ClockedEventLoop : public EventLoop {
 public:
  explicit ClockedEventLoop(TimeSource& time);
  ~ClockedEventLoop() override;
  int64_t MillisecondClock() override { return time_.NowMs(); }
  void PumpWait(int ms) override;
  bool PumpUntil(const std::function<bool()>& pred, int ms) override;
  void Synchronize(std::function<void()> fn) override;
  void Post(std::function<void()> fn) override;
  TimerId AddTimer(int periodMs, std::function<void()> fn) override;
  void RemoveTimer(TimerId id) override;
  TimeSource& Time() override { return time_; }
  bool OnLoopThread() const override { return std::this_thread::get_id() == owner_; }
  bool RunningSynchronizeFrom(std::thread::id thread) const override;

  // One pass without waiting. Returns the number of queued tasks and timers it ran.
  int ProcessPending() { return RunPass(kNoDeadline); }

 protected:
  // The toolkit's own events, without waiting (none here).
  virtual void DispatchNative() {}
  // Sleeps until wake() holds or the clock reaches wakeAtNs (nanoseconds of Time().NowNs();
  // kNoDeadline: no limit); true when wake() holds. Here: a clock wait.
  virtual bool Sleep(const std::function<bool()>& wake, int64_t wakeAtNs);
  // Called after work is queued (under no lock), for loops that must wake a toolkit.
  virtual void OnQueued() {}

 private:
  struct Task {
    std::function<void()> fn;
    bool fromLoopThread;
    std::thread::id synchronizeFrom;  // set for Synchronize calls
    uint64_t seq = 0;
  };
  struct Timer {
    TimerId id;
    int periodMs;
    int64_t nextDueMs;
    std::shared_ptr<std::function<void()>> fn;
  };
  void Enqueue(Task task);
  // A pass: the work queued when it began, taken one task at a time (so a wait nested inside
  // one of them runs the rest), then the due timers. On real time it stops taking work once the
  // clock reaches cutAtNs, so a flood of posts cannot hold a wait past its deadline.
  int RunPass(int64_t cutAtNs);
  int RunTimers();
  int64_t NextTimerDue() const;
  bool WaitLoop(const std::function<bool()>* pred, int ms, bool yield);

  TimeSource& time_;
  std::thread::id owner_;
  // Guarded by time_'s lock (Mutate / predicates).
  std::deque<Task> queue_;
  int foreignQueued_ = 0;  // tasks in queue_ posted by other threads
  uint64_t lastSeq_ = 0;   // sequence number of the newest task queued
  // Loop thread only.
  std::vector<Timer> timers_;
  TimerId nextTimerId_ = 1;
  std::vector<std::thread::id> synchronizing_;
};

class PlainEventLoop final : public ClockedEventLoop {
 public:
  PlainEventLoop() : ClockedEventLoop(clock_) {}

 private:
  RealTimeSource clock_;
};

// A loop on a clock owned elsewhere (the in-process simulator's virtual clock, whose owner has
// already made the constructing thread a participant).
class SharedClockEventLoop final : public ClockedEventLoop {
 public:
  explicit SharedClockEventLoop(TimeSource& time) : ClockedEventLoop(time) {}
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
