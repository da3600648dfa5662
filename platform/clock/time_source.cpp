#include "platform/clock/time_source.h"

#include <chrono>
#include <set>
#include <thread>

namespace tavrin {

namespace {
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Which virtual sources the calling thread takes part in (usually none or one).
thread_local std::multiset<const VirtualTimeSource*> tParticipation;
}  // namespace

RealTimeSource::RealTimeSource() : startNs_(SteadyNs()) {}

int64_t RealTimeSource::NowMs() { return (SteadyNs() - startNs_) / 1000000; }

bool RealTimeSource::WaitUntil(const std::function<bool()>& pred, int64_t deadlineMs,
                               WaitKind) {
  std::unique_lock lock(mutex_);
  while (!pred()) {
    if (deadlineMs == kNoDeadline) {
      cond_.wait(lock);
      continue;
    }
    int64_t now = NowMs();
    if (now >= deadlineMs) return false;
    // Wake at the millisecond boundary so a deadline is never reported early.
    int64_t remainNs = (deadlineMs * 1000000 + startNs_) - SteadyNs();
    if (remainNs > 0) cond_.wait_for(lock, std::chrono::nanoseconds(remainNs));
  }
  return true;
}

void RealTimeSource::Mutate(const std::function<void()>& fn) {
  {
    std::lock_guard lock(mutex_);
    fn();
  }
  cond_.notify_all();
}

struct VirtualTimeSource::Waiter {
  int64_t deadline;
  WaitKind kind;
  const std::function<bool()>* pred;
  Waiter* next;
};

bool VirtualTimeSource::DueLocked(int64_t deadline, WaitKind kind) const {
  if (deadline == kNoDeadline || deadline > now_) return false;
  return kind == WaitKind::Device || settled_ || deadline < now_;
}

int64_t VirtualTimeSource::NowMs() {
  std::lock_guard lock(mutex_);
  return now_;
}

bool VirtualTimeSource::CallerParticipatesLocked() const {
  return tParticipation.count(this) != 0;
}

bool VirtualTimeSource::AdvanceIfAllIdleLocked() {
  if (participants_ == 0 || idle_ < participants_) return false;
  int64_t earliest = kNoDeadline;
  bool normalDueNow = false;
  for (Waiter* w = waiters_; w; w = w->next) {
    // A waiter that is due to run (woken by a change, or by time already reached) is not
    // really idle yet: it may send or schedule something that must happen at this instant.
    if ((*w->pred)() || DueLocked(w->deadline, w->kind)) return false;
    if (w->deadline == kNoDeadline) continue;
    if (w->deadline <= now_) {
      normalDueNow = true;
    } else if (earliest == kNoDeadline || w->deadline < earliest) {
      earliest = w->deadline;
    }
  }
  if (normalDueNow) {
    // The devices are done with this instant: let the program see it.
    settled_ = true;
    cond_.notify_all();
    return true;
  }
  // Everyone waits forever: nothing can ever happen, so time has nowhere to go.
  if (earliest == kNoDeadline) return false;
  now_ = earliest;
  settled_ = false;
  cond_.notify_all();
  return true;
}

bool VirtualTimeSource::WaitUntil(const std::function<bool()>& pred, int64_t deadlineMs,
                                  WaitKind kind) {
  std::unique_lock lock(mutex_);
  bool participates = CallerParticipatesLocked();
  Waiter self{deadlineMs, kind, &pred, nullptr};
  bool registered = false;
  bool result = false;
  for (;;) {
    if (pred()) {
      result = true;
      break;
    }
    // A thread outside virtual time cannot hold its instant back.
    if (participates ? DueLocked(deadlineMs, kind)
                     : (deadlineMs != kNoDeadline && now_ >= deadlineMs)) {
      break;
    }
    if (participates && !registered) {
      self.next = waiters_;
      waiters_ = &self;
      ++idle_;
      registered = true;
    }
    // The last thread to go idle moves time on (or settles the instant) and looks again.
    if (registered && AdvanceIfAllIdleLocked()) continue;
    cond_.wait(lock);
  }
  if (registered) {
    for (Waiter** p = &waiters_; *p; p = &(*p)->next) {
      if (*p == &self) {
        *p = self.next;
        break;
      }
    }
    --idle_;
  }
  return result;
}

void VirtualTimeSource::Mutate(const std::function<void()>& fn) {
  {
    std::lock_guard lock(mutex_);
    fn();
  }
  // A waiter whose predicate fn made true stays counted as idle until it runs again, but
  // AdvanceIfAllIdleLocked looks at every waiter's predicate, so time cannot move meanwhile.
  cond_.notify_all();
}

int VirtualTimeSource::Participants() {
  std::lock_guard lock(mutex_);
  return participants_;
}

std::thread VirtualTimeSource::StartThread(std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    ++participants_;
  }
  return std::thread([this, body = std::move(body)] {
    Participant self(*this, true);
    body();
  });
}

VirtualTimeSource::Participant::Participant(VirtualTimeSource& source, bool alreadyCounted)
    : source_(source) {
  std::lock_guard lock(source_.mutex_);
  if (!alreadyCounted) ++source_.participants_;
  tParticipation.insert(&source_);
}

VirtualTimeSource::Participant::~Participant() {
  std::lock_guard lock(source_.mutex_);
  --source_.participants_;
  tParticipation.erase(tParticipation.find(&source_));
  source_.AdvanceIfAllIdleLocked();
}

}  // namespace tavrin
