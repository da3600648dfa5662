#include "platform/clock/event_loop.h"

#include <algorithm>
#include <optional>

namespace tavrin {

ClockedEventLoop::ClockedEventLoop(TimeSource& time)
    : time_(time), owner_(std::this_thread::get_id()) {}

// Touches nothing of the clock: a derived loop may own it and has destroyed it by now.
ClockedEventLoop::~ClockedEventLoop() = default;

void ClockedEventLoop::Enqueue(Task task) {
  const bool foreign = !task.fromLoopThread;
  time_.Mutate([&] {
    task.seq = ++lastSeq_;
    queue_.push_back(std::move(task));
    if (foreign) ++foreignQueued_;
  });
  OnQueued();
}

void ClockedEventLoop::Post(std::function<void()> fn) {
  Enqueue(Task{std::move(fn), OnLoopThread(), {}});
}

void ClockedEventLoop::Synchronize(std::function<void()> fn) {
  if (OnLoopThread()) {
    fn();
    return;
  }
  bool done = false;  // guarded by time_'s lock
  Enqueue(Task{[&] {
                 fn();
                 time_.Mutate([&] { done = true; });
               },
               false, std::this_thread::get_id()});
  time_.WaitUntil([&] { return done; }, kNoDeadline);
}

bool ClockedEventLoop::RunningSynchronizeFrom(std::thread::id thread) const {
  return std::find(synchronizing_.begin(), synchronizing_.end(), thread) != synchronizing_.end();
}

int ClockedEventLoop::RunPass(int64_t cutAtNs) {
  DispatchNative();
  uint64_t last = 0;
  time_.Test([&] {
    last = lastSeq_;
    return true;
  });
  const bool cut = cutAtNs != kNoDeadline && !time_.IsVirtual();
  int ran = 0;
  for (;;) {
    std::optional<Task> task;
    // Taking work out of the queue makes no waiter's condition true: no one to wake.
    time_.Test([&] {
      if (queue_.empty() || queue_.front().seq > last) return false;
      task.emplace(std::move(queue_.front()));
      queue_.pop_front();
      if (!task->fromLoopThread) --foreignQueued_;
      return true;
    });
    if (!task) break;
    const bool sync = task->synchronizeFrom != std::thread::id();
    if (sync) synchronizing_.push_back(task->synchronizeFrom);
    task->fn();
    if (sync) synchronizing_.pop_back();
    ++ran;
    if (cut && time_.NowNs() >= cutAtNs) break;
  }
  return ran + RunTimers();
}

TimerId ClockedEventLoop::AddTimer(int periodMs, std::function<void()> fn) {
  const int period = std::max(periodMs, 1);
  TimerId id = nextTimerId_++;
  timers_.push_back(Timer{id, period, time_.NowMs() + period,
                          std::make_shared<std::function<void()>>(std::move(fn))});
  return id;
}

void ClockedEventLoop::RemoveTimer(TimerId id) {
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                               [id](const Timer& t) { return t.id == id; }),
                timers_.end());
}

int64_t ClockedEventLoop::NextTimerDue() const {
  int64_t next = kNoDeadline;
  for (const Timer& t : timers_) {
    if (next == kNoDeadline || t.nextDueMs < next) next = t.nextDueMs;
  }
  return next;
}

int ClockedEventLoop::RunTimers() {
  if (timers_.empty()) return 0;
  const int64_t now = time_.NowMs();
  std::vector<TimerId> due;
  for (const Timer& t : timers_) {
    if (t.nextDueMs <= now) due.push_back(t.id);
  }
  int ran = 0;
  for (TimerId id : due) {
    // A callback may remove or add timers: look each one up again.
    auto it = std::find_if(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; });
    if (it == timers_.end()) continue;
    it->nextDueMs += it->periodMs;
    if (it->nextDueMs <= now) it->nextDueMs = now + it->periodMs;  // missed periods are dropped
    auto fn = it->fn;
    (*fn)();
    ++ran;
  }
  return ran;
}

bool ClockedEventLoop::Sleep(const std::function<bool()>& wake, int64_t wakeAtNs) {
  return time_.WaitUntilNs(wake, wakeAtNs);
}

bool ClockedEventLoop::WaitLoop(const std::function<bool()>* pred, int ms, bool yield) {
  const bool virtualTime = time_.IsVirtual();
  // Deadlines in nanoseconds: on real time a wait of n ms ends n ms after it began, not at a
  // millisecond boundary. (A wait of 0 is a yield: its deadline is now.)
  const int64_t start = time_.NowNs();
  int64_t deadline = ms < 0 ? kNoDeadline : start + int64_t(ms) * kNsPerMs;
  // On virtual time a yield lets the clock move by one step, so a polling loop sees time pass.
  if (yield && virtualTime) deadline = start + kNsPerMs;
  const std::function<bool()> wake = [&] { return foreignQueued_ > 0 || (pred && (*pred)()); };
  bool reached = false;
  bool slept = false;
  for (;;) {
    const int ran = RunPass(yield ? kNoDeadline : deadline);
    if (pred && time_.Test(*pred)) return true;
    if (reached) return false;
    if (yield && slept && ran > 0) return false;
    int64_t wakeAt = deadline;
    const int64_t timerMs = NextTimerDue();
    const int64_t timer = timerMs == kNoDeadline ? kNoDeadline : timerMs * kNsPerMs;
    if (timer != kNoDeadline && (wakeAt == kNoDeadline || timer < wakeAt)) wakeAt = timer;
    // Work this thread queued for itself never holds the clock still: it runs in the next
    // pass, which on virtual time comes at the latest one step later.
    bool ownWork = false;
    time_.Test([&] { return ownWork = !queue_.empty(); });
    if (ownWork) {
      const int64_t soon = virtualTime ? (time_.NowMs() + 1) * kNsPerMs : time_.NowNs();
      if (wakeAt == kNoDeadline || soon < wakeAt) wakeAt = soon;
    }
    const bool woke = Sleep(wake, wakeAt);
    slept = true;
    // On virtual time a sleep that ends at the deadline has let the instant settle: everything
    // due then is queued. Woken early, it sleeps again until that is so. On real time work that
    // keeps arriving would wake it every time: the deadline counts however it woke.
    if (deadline != kNoDeadline && (!woke || !virtualTime) && time_.NowNs() >= deadline) reached = true;
  }
}

void ClockedEventLoop::PumpWait(int ms) {
  WaitLoop(nullptr, std::max(ms, 0), ms <= 0);
  if (!time_.IsVirtual()) std::this_thread::yield();
}

bool ClockedEventLoop::PumpUntil(const std::function<bool()>& pred, int ms) {
  return WaitLoop(&pred, ms, false);
}

}  // namespace tavrin
