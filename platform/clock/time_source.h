#pragma once
// The one clock every wait in the suite goes through.
//
// A TimeSource owns a lock. Shared state that a waiter's predicate looks at is changed only
// inside Mutate(), so a change and the wake-up of the waiters it concerns are one step: Mutate
// re-evaluates each waiter's predicate under the lock and wakes only those that became true.
// RealTimeSource measures wall time; VirtualTimeSource keeps a virtual millisecond clock that
// jumps to the earliest pending deadline once every participating thread is waiting.
//
// Rules (docs/architecture.md, "Time"):
// - a predicate only reads state that is changed inside Mutate, and never calls back into the
//   source (NowMs included); it may be evaluated on any thread, under the source's lock;
// - on virtual time, every thread that acts starts through StartThread (or holds a
//   Participant), and never blocks outside the clock (plain mutex, join, sleep).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {

inline constexpr int64_t kNoDeadline = -1;
inline constexpr int64_t kNsPerMs = 1'000'000;

// Who is waiting. When virtual time reaches an instant, Device waiters due then (the
// simulator's scheduler) run first; Normal waiters due at the same instant are released only
// once everything that happened at that instant has settled, so a program that waits 7 ms
// for an answer the device sends after 7 ms sees it, as it would on real hardware.
enum class WaitKind { Normal, Device };

// Misuse of the clock that would otherwise hang or slow a program without a word: a
// participant blocked outside the clock, a condition changed outside Mutate. The default
// handler writes the text to standard error; tests install their own.
using ClockDiagnosticHandler = std::function<void(const std::string& text)>;
void SetClockDiagnosticHandler(ClockDiagnosticHandler handler);  // null: the default
void ReportClockDiagnostic(const std::string& text);

namespace clockdetail {
struct Waiter;
struct ParticipantRecord;
}  // namespace clockdetail

class TimeSource {
 public:
  TimeSource() = default;
  TimeSource(const TimeSource&) = delete;
  TimeSource& operator=(const TimeSource&) = delete;
  virtual ~TimeSource() = default;

  // Monotonic milliseconds since this source was created.
  virtual int64_t NowMs() = 0;
  // The same in nanoseconds: what a wait of a given length is measured on. Virtual time moves in
  // whole milliseconds.
  virtual int64_t NowNs() { return NowMs() * kNsPerMs; }
  // The deadline, in whole milliseconds, of a wait that must last at least ms from now. NowMs()
  // is cut down to whole milliseconds, so on real time NowMs() + ms could end up to 1 ms early;
  // the real clock counts from the next whole millisecond instead. A wait that must end at its
  // time, not up to a millisecond later, uses DeadlineAfterNs.
  virtual int64_t DeadlineAfter(int64_t ms) { return NowMs() + ms; }
  int64_t DeadlineAfterNs(int64_t ms) { return NowNs() + ms * kNsPerMs; }
  // Blocks until pred() holds or the clock reaches deadlineMs (kNoDeadline: no deadline).
  // Returns the last value of pred(). When pred() holds and onTrue is given, onTrue runs
  // under the same lock before returning (an atomic test-and-take), and its waiters are woken.
  virtual bool WaitUntil(const std::function<bool()>& pred, int64_t deadlineMs,
                         WaitKind kind = WaitKind::Normal,
                         const std::function<void()>& onTrue = nullptr) = 0;
  // The same with a deadline in nanoseconds of NowNs(). Virtual time rounds it up to its next
  // millisecond.
  virtual bool WaitUntilNs(const std::function<bool()>& pred, int64_t deadlineNs,
                           WaitKind kind = WaitKind::Normal,
                           const std::function<void()>& onTrue = nullptr) {
    return WaitUntil(pred, deadlineNs == kNoDeadline ? kNoDeadline : (deadlineNs + kNsPerMs - 1) / kNsPerMs,
                     kind, onTrue);
  }
  // Runs fn under the source's lock, then wakes the waiters whose predicate became true.
  // Neither fn nor a predicate may call back into the source.
  virtual void Mutate(const std::function<void()>& fn) = 0;
  // Evaluates pred under the source's lock.
  virtual bool Test(const std::function<bool()>& pred) = 0;
  virtual bool IsVirtual() const { return false; }

  // Starts a thread that takes part in this clock from its first instruction: on virtual time
  // it counts as busy before it is even scheduled, so no time passes behind its back.
  virtual std::thread StartThread(std::function<void()> body, std::string name = {}) = 0;

  void SleepUntil(int64_t deadlineMs) { WaitUntil([] { return false; }, deadlineMs); }
  void SleepFor(int64_t ms) { WaitUntilNs([] { return false; }, DeadlineAfterNs(ms)); }
};

class RealTimeSource final : public TimeSource {
 public:
  RealTimeSource();
  ~RealTimeSource() override;
  int64_t NowMs() override;
  int64_t NowNs() override;
  int64_t DeadlineAfter(int64_t ms) override;
  bool WaitUntil(const std::function<bool()>& pred, int64_t deadlineMs,
                 WaitKind kind = WaitKind::Normal,
                 const std::function<void()>& onTrue = nullptr) override;
  // Ends at its deadline: never before it, and on an idle machine within a few tens of
  // microseconds after it (the thread's timer slack is set to its least, and the last stretch is
  // spent yielding instead of asleep, since a wake-up from sleep comes late).
  bool WaitUntilNs(const std::function<bool()>& pred, int64_t deadlineNs,
                   WaitKind kind = WaitKind::Normal,
                   const std::function<void()>& onTrue = nullptr) override;
  void Mutate(const std::function<void()>& fn) override;
  bool Test(const std::function<bool()>& pred) override;
  std::thread StartThread(std::function<void()> body, std::string name = {}) override;

  // A waiter that sleeps somewhere else (a GUI toolkit's event dispatcher): while a Watch
  // exists, a Mutate that makes pred true calls wake (under the source's lock; it must not
  // block or call back into the source). Fired() tells whether that happened since Rearm().
  class Watch {
   public:
    Watch(RealTimeSource& source, const std::function<bool()>& pred, std::function<void()> wake);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    bool Fired();
    void Rearm();

   private:
    RealTimeSource& source_;
    std::function<void()> wake_;
    clockdetail::Waiter* waiter_;
  };

 private:
  int64_t NowNsLocked() const;
  std::mutex mutex_;
  int64_t startNs_;
  clockdetail::Waiter* waiters_ = nullptr;
};

// Virtual time. Threads take part by holding a Participant for as long as they run; time
// advances only when every participant is inside WaitUntil with a false predicate. A wait
// from a thread that does not take part never holds time back and never advances it.
class VirtualTimeSource final : public TimeSource {
 public:
  VirtualTimeSource();
  ~VirtualTimeSource() override;
  int64_t NowMs() override;
  bool WaitUntil(const std::function<bool()>& pred, int64_t deadlineMs,
                 WaitKind kind = WaitKind::Normal,
                 const std::function<void()>& onTrue = nullptr) override;
  void Mutate(const std::function<void()>& fn) override;
  bool Test(const std::function<bool()>& pred) override;
  bool IsVirtual() const override { return true; }
  std::thread StartThread(std::function<void()> body, std::string name = {}) override;

  // RAII registration of the calling thread.
  class Participant {
   public:
    explicit Participant(VirtualTimeSource& source, std::string name = "ui",
                         bool alreadyCounted = false);
    ~Participant();
    Participant(const Participant&) = delete;
    Participant& operator=(const Participant&) = delete;

   private:
    VirtualTimeSource& source_;
    clockdetail::ParticipantRecord* record_;
  };

  int Participants();
  // How long (real milliseconds) the clock may stand still, with nothing changing, before the
  // stall is reported through the clock diagnostic handler. Default 5000.
  void SetStallReportMs(int ms);

 private:
  void AdvanceLocked();
  void SignalLocked(clockdetail::Waiter& w);
  bool DueLocked(const clockdetail::Waiter& w) const;
  void ReportStallLocked();
  clockdetail::ParticipantRecord* CallerRecordLocked() const;

  std::mutex mutex_;
  int64_t now_ = 0;
  bool settled_ = true;  // everything due at now_ has run; Normal waiters due now may go
  int participants_ = 0;
  int idle_ = 0;
  uint64_t progress_ = 0;       // bumps on every change, for the stall watchdog
  uint64_t stallReported_ = ~uint64_t(0);
  int stallReportMs_ = 5000;
  clockdetail::Waiter* waiters_ = nullptr;
  std::vector<clockdetail::ParticipantRecord*> records_;
};

// A lock for state held across clock waits (a device transfer, say). A thread that waits for
// it waits on the clock, so virtual time is not held back by a thread blocked on it, and the
// wait can see a participant stop. Not recursive.
class ClockMutex {
 public:
  explicit ClockMutex(TimeSource& time) : time_(time) {}
  void lock();
  // Gives up at the deadline; false then.
  bool try_lock_until(int64_t deadlineMs);
  void unlock();

 private:
  TimeSource& time_;
  bool locked_ = false;  // guarded by time_'s lock
};

}  // namespace tavrin
