/*
 * Implements waits on real and on virtual time around a list of waiters that each source keeps
 * under its own mutex. A wait that cannot end at once links a Waiter; a Mutate, or another wait's
 * onTrue, re-evaluates the listed predicates and marks and wakes those that hold. The woken thread
 * looks at its predicate again, since another may have taken what it waited for. Real time adds a
 * periodic recheck and a yielding last stretch; virtual time counts idle participants and moves
 * its clock when they all wait.
 */
#include "platform/clock/time_source.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include <pthread.h>
#include <sys/prctl.h>

namespace tavrin {

namespace clockdetail {

// One sleeper in a source's list. WaitUntil keeps it on the waiting thread's stack and Watch on
// the heap; both unlink it under the source's lock before it goes, as the list holds bare
// pointers.
struct Waiter {
  const std::function<bool()>* pred = nullptr;
  int64_t deadline = kNoDeadline;  // virtual time: milliseconds; real time: nanoseconds
  WaitKind kind = WaitKind::Normal;
  bool participant = false;
  bool ready = false;  // woken (its predicate became true, or it is due) and not yet running
  const std::function<void()>* wake = nullptr;  // an outside sleeper (RealTimeSource::Watch)
  std::condition_variable cv;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

struct ParticipantRecord {
  std::string name;
  Waiter* waiting = nullptr;  // set while the participant is inside WaitUntil
};

namespace {
void Link(Waiter*& head, Waiter& w) {
  w.prev = nullptr;
  w.next = head;
  if (head) head->prev = &w;
  head = &w;
}
void Unlink(Waiter*& head, Waiter& w) {
  if (w.prev) {
    w.prev->next = w.next;
  } else {
    head = w.next;
  }
  if (w.next) w.next->prev = w.prev;
  w.prev = w.next = nullptr;
}
void Wake(Waiter& w) {
  if (w.wake) {
    (*w.wake)();
  } else {
    w.cv.notify_one();
  }
}
}  // namespace
}  // namespace clockdetail

using clockdetail::ParticipantRecord;
using clockdetail::Waiter;

namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::mutex& DiagnosticMutex() {
  static std::mutex m;
  return m;
}
ClockDiagnosticHandler& DiagnosticHandler() {
  static ClockDiagnosticHandler h;
  return h;
}

void NameThisThread(const std::string& name) {
  if (name.empty()) return;
  std::string shortName = name.substr(0, 15);  // the kernel's limit
  pthread_setname_np(pthread_self(), shortName.c_str());
}

// A wait on real time looks at its predicate at least this often, so a condition changed
// without Mutate is reported (and seen) instead of silently waiting out a long deadline.
constexpr int64_t kRecheckNs = 50'000'000;

constexpr const char* kChangedOutsideMutate =
    "clock: a wait's condition became true without Mutate(); change the state it looks at "
    "inside TimeSource::Mutate so the waiter is woken at once";

// Which virtual sources the calling thread takes part in, with its record in each.
thread_local std::vector<std::pair<const VirtualTimeSource*, ParticipantRecord*>> tParticipation;

}  // namespace

void SetClockDiagnosticHandler(ClockDiagnosticHandler handler) {
  std::lock_guard lock(DiagnosticMutex());
  DiagnosticHandler() = std::move(handler);
}

// The handler runs with the diagnostic mutex held and, when a wait reports, with the source's lock
// held too, so it must not report, replace the handler or call into that source.
void ReportClockDiagnostic(const std::string& text) {
  std::lock_guard lock(DiagnosticMutex());
  if (DiagnosticHandler()) {
    DiagnosticHandler()(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
}

// ---- real time ----

RealTimeSource::RealTimeSource() : startNs_(SteadyNs()) {}
RealTimeSource::~RealTimeSource() = default;

int64_t RealTimeSource::NowNsLocked() const { return SteadyNs() - startNs_; }

int64_t RealTimeSource::NowMs() { return NowNsLocked() / kNsPerMs; }

int64_t RealTimeSource::NowNs() { return NowNsLocked(); }

// Rounds now up before adding. At 2.3 ms, a wait of 5 gives 3 + 5 = 8, which is 5.7 ms away;
// cutting down would give 7, only 4.7 ms away.
int64_t RealTimeSource::DeadlineAfter(int64_t ms) {
  return (NowNsLocked() + 999999) / 1000000 + ms;
}

bool RealTimeSource::Test(const std::function<bool()>& pred) {
  std::lock_guard lock(mutex_);
  return pred();
}

namespace {
// Wakes every waiter whose predicate has become true. Called under the source's lock.
void SignalChanged(Waiter* head) {
  for (Waiter* w = head; w; w = w->next) {
    if (!w->ready && (*w->pred)()) {
      w->ready = true;
      clockdetail::Wake(*w);
    }
  }
}
}  // namespace

bool RealTimeSource::WaitUntil(const std::function<bool()>& pred, int64_t deadlineMs, WaitKind kind,
                               const std::function<void()>& onTrue) {
  // kNoDeadline is -1; multiplied it would become -1000000, a deadline already past, so it is
  // passed on as it is.
  return WaitUntilNs(pred, deadlineMs == kNoDeadline ? kNoDeadline : deadlineMs * kNsPerMs, kind, onTrue);
}

namespace {
// A sleeping thread is woken up to its timer slack (50 us by default) after its deadline, and
// scheduling it again costs some more: the last stretch of a wait is spent yielding instead.
constexpr int64_t kYieldStretchNs = 80'000;

void LeastTimerSlack() {
  thread_local bool set = false;
  if (set) return;
  set = true;
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}
}  // namespace

bool RealTimeSource::WaitUntilNs(const std::function<bool()>& pred, int64_t deadlineNs, WaitKind,
                                 const std::function<void()>& onTrue) {
  std::unique_lock lock(mutex_);
  bool result = pred();
  if (!result && (deadlineNs == kNoDeadline || NowNsLocked() < deadlineNs)) {
    LeastTimerSlack();
    Waiter self;
    self.pred = &pred;
    self.deadline = deadlineNs;
    clockdetail::Link(waiters_, self);
    for (;;) {
      const int64_t nowNs = NowNsLocked();
      if (deadlineNs != kNoDeadline && nowNs >= deadlineNs) break;
      int64_t untilNs = nowNs + kRecheckNs;
      // With 200 ms to go the sleep lasts up to 50 ms; with 50 ms to go it lasts up to 49.92 ms,
      // and the remaining 80 us fall to the yield branch.
      if (deadlineNs != kNoDeadline) untilNs = std::min(untilNs, deadlineNs - kYieldStretchNs);
      if (!self.ready) {
        if (untilNs > nowNs) {
          self.cv.wait_for(lock, std::chrono::nanoseconds(untilNs - nowNs));
        } else {
          // The lock is dropped so that a Mutate can get in; if it signals this waiter, ready
          // stays set until it is read below.
          lock.unlock();
          std::this_thread::yield();
          lock.lock();
        }
      }
      // Read before it is cleared: a true predicate without this mark means that no Mutate or
      // onTrue announced the change.
      const bool signalled = self.ready;
      self.ready = false;
      if (pred()) {
        if (!signalled) ReportClockDiagnostic(kChangedOutsideMutate);
        result = true;
        break;
      }
    }
    clockdetail::Unlink(waiters_, self);
  }
  // Also reached when the predicate held at once, without a sleep. The lock is not released
  // between the last pred() and onTrue, so no other thread can take the same thing in between.
  if (result && onTrue) {
    onTrue();
    SignalChanged(waiters_);
  }
  return result;
}

void RealTimeSource::Mutate(const std::function<void()>& fn) {
  std::lock_guard lock(mutex_);
  fn();
  SignalChanged(waiters_);
}

std::thread RealTimeSource::StartThread(std::function<void()> body, std::string name) {
  return std::thread([body = std::move(body), name = std::move(name)] {
    NameThisThread(name);
    body();
  });
}

// Does not look at pred: a condition that already holds is signalled only by a later change
// through the source, so the caller has to test it itself. pred is kept by address and must
// outlive the Watch.
RealTimeSource::Watch::Watch(RealTimeSource& source, const std::function<bool()>& pred,
                             std::function<void()> wake)
    : source_(source), wake_(std::move(wake)), waiter_(new Waiter) {
  waiter_->pred = &pred;
  waiter_->wake = &wake_;
  std::lock_guard lock(source_.mutex_);
  clockdetail::Link(source_.waiters_, *waiter_);
}

RealTimeSource::Watch::~Watch() {
  {
    // Once the waiter is unlinked under the lock, no Mutate can still be calling wake_, so it can
    // be freed.
    std::lock_guard lock(source_.mutex_);
    clockdetail::Unlink(source_.waiters_, *waiter_);
  }
  delete waiter_;
}

bool RealTimeSource::Watch::Fired() {
  std::lock_guard lock(source_.mutex_);
  return waiter_->ready;
}

// Until this runs, a ready waiter is passed over, so wake is called once per arming however many
// Mutates follow.
void RealTimeSource::Watch::Rearm() {
  std::lock_guard lock(source_.mutex_);
  waiter_->ready = false;
}

// ---- virtual time ----

VirtualTimeSource::VirtualTimeSource() = default;
VirtualTimeSource::~VirtualTimeSource() = default;

int64_t VirtualTimeSource::NowMs() {
  std::lock_guard lock(mutex_);
  return now_;
}

bool VirtualTimeSource::Test(const std::function<bool()>& pred) {
  std::lock_guard lock(mutex_);
  return pred();
}

void VirtualTimeSource::SetStallReportMs(int ms) {
  std::lock_guard lock(mutex_);
  stallReportMs_ = ms;
}

int VirtualTimeSource::Participants() {
  std::lock_guard lock(mutex_);
  return participants_;
}

ParticipantRecord* VirtualTimeSource::CallerRecordLocked() const {
  for (auto& [source, record] : tParticipation) {
    if (source == this) return record;
  }
  return nullptr;
}

// A participant's Normal wait with deadline 7 is not yet due when now_ reaches 7 with settled_
// false; it is once settled_ turns true or now_ passes 7. A Device wait is due at 7 at once.
bool VirtualTimeSource::DueLocked(const Waiter& w) const {
  if (w.deadline == kNoDeadline || w.deadline > now_) return false;
  // A thread outside virtual time cannot hold its instant back.
  if (!w.participant) return true;
  return w.kind == WaitKind::Device || settled_ || w.deadline < now_;
}

void VirtualTimeSource::SignalLocked(Waiter& w) {
  if (w.ready) return;
  w.ready = true;
  // Counted busy from the wake-up, not from when the thread gets to run, so time cannot move on in
  // between.
  if (w.participant) --idle_;
  clockdetail::Wake(w);
}

// Called when a participant starts waiting, goes back to waiting or leaves. It tries in order:
// conditions that hold, waits that are due, settling the instant, and only then a jump of the
// clock. It returns as soon as a participant has been woken, as that one must act before time
// moves.
void VirtualTimeSource::AdvanceLocked() {
  while (participants_ > 0 && idle_ >= participants_) {
    // Every participant waits. One whose condition holds was changed behind the clock's back:
    // say so, and let it run rather than stall.
    bool woke = false;
    for (Waiter* w = waiters_; w; w = w->next) {
      if (w->ready || !(*w->pred)()) continue;
      ReportClockDiagnostic(kChangedOutsideMutate);
      woke = woke || w->participant;
      SignalLocked(*w);
    }
    if (woke) return;
    for (Waiter* w = waiters_; w; w = w->next) {
      if (w->ready || !DueLocked(*w)) continue;
      woke = woke || w->participant;
      SignalLocked(*w);
    }
    if (woke) return;
    if (!settled_) {
      // The devices are done with this instant: the program may see it now.
      settled_ = true;
      ++progress_;
      continue;
    }
    int64_t earliest = kNoDeadline;
    for (Waiter* w = waiters_; w; w = w->next) {
      if (!w->participant || w->deadline == kNoDeadline || w->deadline <= now_) continue;
      if (earliest == kNoDeadline || w->deadline < earliest) earliest = w->deadline;
    }
    // Everyone waits for ever: nothing can happen; the stall watchdog reports it if it lasts.
    if (earliest == kNoDeadline) return;
    // Participants' deadlines of 7 and 12 at now_ 0 give 7. Clearing settled_ sends the loop round
    // again with only Device and outside waiters due at that instant.
    now_ = earliest;
    settled_ = false;
    ++progress_;
  }
}

void VirtualTimeSource::ReportStallLocked() {
  // One report per standstill: progress_ must change before another is made, even when several
  // waiters time out.
  if (stallReported_ == progress_) return;
  stallReported_ = progress_;
  std::string busy;
  int named = 0;
  for (ParticipantRecord* r : records_) {
    if (r->waiting && !r->waiting->ready) continue;
    busy += (busy.empty() ? "'" : ", '") + r->name + "'";
    ++named;
  }
  std::string text = "clock: virtual time has stood still at " + std::to_string(now_) +
                     " ms for " + std::to_string(stallReportMs_) + " ms of real time: ";
  if (idle_ >= participants_) {
    text += "every participant waits without a deadline and nothing is scheduled";
  } else {
    // Threads counted by StartThread but not yet registered have no record: 4 participants, 1 idle
    // and 2 named leave 1 unnamed.
    const int unnamed = participants_ - idle_ - named;
    if (!busy.empty()) text += busy;
    if (unnamed > 0) text += (busy.empty() ? "" : " and ") + std::to_string(unnamed) + " unnamed";
    text +=
        " not waiting on the clock; a participant blocked outside the clock (a plain mutex, "
        "join or sleep, or a device read on another clock) holds virtual time still";
  }
  ReportClockDiagnostic(text);
}

bool VirtualTimeSource::WaitUntil(const std::function<bool()>& pred, int64_t deadlineMs,
                                  WaitKind kind, const std::function<void()>& onTrue) {
  std::unique_lock lock(mutex_);
  ParticipantRecord* record = CallerRecordLocked();
  bool result = pred();
  Waiter self;
  self.pred = &pred;
  self.deadline = deadlineMs;
  self.kind = kind;
  // A thread outside virtual time has no record: it is not counted idle, does not advance the
  // clock and sleeps without the stall watchdog.
  self.participant = record != nullptr;
  if (!result && !DueLocked(self)) {
    clockdetail::Link(waiters_, self);
    if (record) {
      record->waiting = &self;
      ++idle_;
    }
    ++progress_;
    for (;;) {
      if (record) AdvanceLocked();
      uint64_t seen = progress_;
      while (!self.ready) {
        if (!record) {
          self.cv.wait(lock);
          continue;
        }
        if (self.cv.wait_for(lock, std::chrono::milliseconds(stallReportMs_)) ==
                std::cv_status::timeout &&
            !self.ready && progress_ == seen) {
          ReportStallLocked();
        }
        seen = progress_;
      }
      // Woken: counted busy again.
      if (pred()) {
        result = true;
        break;
      }
      if (DueLocked(self)) break;
      self.ready = false;  // the change was not for us after all (someone took it first)
      if (record) ++idle_;
    }
    clockdetail::Unlink(waiters_, self);
    if (record) record->waiting = nullptr;
    ++progress_;
  }
  if (result && onTrue) {
    onTrue();
    ++progress_;
    for (Waiter* w = waiters_; w; w = w->next) {
      if (!w->ready && (*w->pred)()) SignalLocked(*w);
    }
  }
  return result;
}

void VirtualTimeSource::Mutate(const std::function<void()>& fn) {
  std::lock_guard lock(mutex_);
  fn();
  ++progress_;
  for (Waiter* w = waiters_; w; w = w->next) {
    if (!w->ready && (*w->pred)()) SignalLocked(*w);
  }
}

std::thread VirtualTimeSource::StartThread(std::function<void()> body, std::string name) {
  {
    std::lock_guard lock(mutex_);
    ++participants_;
  }
  return std::thread([this, body = std::move(body), name = std::move(name)] {
    NameThisThread(name);
    // The count was already raised before the thread was created, so true keeps it from being
    // added twice; the destructor takes it off after body returns.
    Participant self(*this, name.empty() ? "thread" : name, true);
    body();
  });
}

VirtualTimeSource::Participant::Participant(VirtualTimeSource& source, std::string name,
                                            bool alreadyCounted)
    : source_(source), record_(new ParticipantRecord{std::move(name), nullptr}) {
  std::lock_guard lock(source_.mutex_);
  if (!alreadyCounted) ++source_.participants_;
  source_.records_.push_back(record_);
  ++source_.progress_;
  tParticipation.emplace_back(&source_, record_);
}

// Must run on the thread that constructed it, as the entry to erase sits in that thread's own
// list.
VirtualTimeSource::Participant::~Participant() {
  {
    std::lock_guard lock(source_.mutex_);
    --source_.participants_;
    auto& r = source_.records_;
    r.erase(std::find(r.begin(), r.end(), record_));
    for (auto it = tParticipation.begin(); it != tParticipation.end(); ++it) {
      if (it->second == record_) {
        tParticipation.erase(it);
        break;
      }
    }
    ++source_.progress_;
    // Leaving can make all the remaining participants idle, and as they are asleep none of them
    // would advance the clock.
    source_.AdvanceLocked();
  }
  delete record_;
}

// ---- lock ----

void ClockMutex::lock() { try_lock_until(kNoDeadline); }

bool ClockMutex::try_lock_until(int64_t deadlineMs) {
  // An unlock wakes all the threads waiting here, since !locked_ holds for each; the first to get
  // the source's lock sets locked_, and the others find it set and go back to waiting.
  return time_.WaitUntil([this] { return !locked_; }, deadlineMs, WaitKind::Normal,
                         [this] { locked_ = true; });
}

void ClockMutex::unlock() {
  time_.Mutate([this] { locked_ = false; });
}

}  // namespace tavrin
