#pragma once
// The one clock every wait in the suite goes through.
//
// A TimeSource owns a lock and a condition. Shared state that a waiter's predicate looks at
// is changed only inside Mutate(), so a change and the wake-up of its waiters are one step.
// RealTimeSource measures wall time; VirtualTimeSource keeps a virtual millisecond clock that
// jumps to the earliest pending deadline once every participating thread is waiting.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tavrin {

inline constexpr int64_t kNoDeadline = -1;

// Who is waiting. When virtual time reaches an instant, Device waiters due then (the
// simulator's scheduler) run first; Normal waiters due at the same instant are released only
// once everything that happened at that instant has settled, so a program that waits 7 ms
// for an answer the device sends after 7 ms sees it, as it would on real hardware.
enum class WaitKind { Normal, Device };

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Monotonic milliseconds since this source was created.
  virtual int64_t NowMs() = 0;
  // Blocks until pred() holds (evaluated under the source's lock) or the clock reaches
  // deadlineMs (kNoDeadline: no deadline). Returns the last value of pred().
  virtual bool WaitUntil(const std::function<bool()>& pred, int64_t deadlineMs,
                         WaitKind kind = WaitKind::Normal) = 0;
  // Runs fn under the source's lock, then wakes every waiter to re-check its predicate.
  // Neither fn nor a predicate may call back into the source (NowMs included).
  virtual void Mutate(const std::function<void()>& fn) = 0;

  // Starts a thread that takes part in this clock from its first instruction: on virtual time
  // it counts as busy before it is even scheduled, so no time passes behind its back.
  virtual std::thread StartThread(std::function<void()> body) { return std::thread(std::move(body)); }

  void SleepUntil(int64_t deadlineMs) { WaitUntil([] { return false; }, deadlineMs); }
  void SleepFor(int64_t ms) { SleepUntil(NowMs() + ms); }
};

class RealTimeSource final : public TimeSource {
 public:
  RealTimeSource();
  int64_t NowMs() override;
  bool WaitUntil(const std::function<bool()>& pred, int64_t deadlineMs,
                 WaitKind kind = WaitKind::Normal) override;
  void Mutate(const std::function<void()>& fn) override;

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int64_t startNs_;
};

// Virtual time. Threads take part by holding a Participant for as long as they run; time
// advances only when every participant is inside WaitUntil with a false predicate. A wait
// from a thread that does not take part never holds time back and never advances it.
class VirtualTimeSource final : public TimeSource {
 public:
  VirtualTimeSource() = default;
  int64_t NowMs() override;
  bool WaitUntil(const std::function<bool()>& pred, int64_t deadlineMs,
                 WaitKind kind = WaitKind::Normal) override;
  void Mutate(const std::function<void()>& fn) override;
  std::thread StartThread(std::function<void()> body) override;

  // RAII registration of the calling thread.
  class Participant {
   public:
    explicit Participant(VirtualTimeSource& source, bool alreadyCounted = false);
    ~Participant();
    Participant(const Participant&) = delete;
    Participant& operator=(const Participant&) = delete;

   private:
    VirtualTimeSource& source_;
  };

  int Participants();

 private:
  struct Waiter;
  bool AdvanceIfAllIdleLocked();  // true when it moved time or settled the instant
  bool CallerParticipatesLocked() const;
  bool DueLocked(int64_t deadline, WaitKind kind) const;

  std::mutex mutex_;
  std::condition_variable cond_;
  int64_t now_ = 0;
  bool settled_ = true;  // everything due at now_ has run; Normal waiters due now may go
  int participants_ = 0;
  int idle_ = 0;
  Waiter* waiters_ = nullptr;  // intrusive list of idle participants with their deadlines
};

}  // namespace tavrin
