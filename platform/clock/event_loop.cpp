#include "platform/clock/event_loop.h"

namespace tavrin {

ClockedEventLoop::ClockedEventLoop(TimeSource& time)
    : time_(time), owner_(std::this_thread::get_id()) {}

int ClockedEventLoop::ProcessPending() {
  int ran = 0;
  for (;;) {
    std::function<void()> task;
    time_.Mutate([&] {
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
      }
    });
    if (!task) return ran;
    task();
    ++ran;
  }
}

void ClockedEventLoop::PumpWait(int ms) {
  const int64_t deadline = time_.NowMs() + (ms > 0 ? ms : 0);
  for (;;) {
    ProcessPending();
    if (time_.NowMs() >= deadline) break;
    time_.WaitUntil([this] { return !queue_.empty(); }, deadline);
  }
  ProcessPending();
  std::this_thread::yield();
}

void ClockedEventLoop::Post(std::function<void()> fn) {
  time_.Mutate([&] { queue_.push_back(std::move(fn)); });
}

void ClockedEventLoop::Synchronize(std::function<void()> fn) {
  if (OnLoopThread()) {
    fn();
    return;
  }
  bool done = false;  // guarded by time_'s lock
  Post([&] {
    fn();
    time_.Mutate([&] { done = true; });
  });
  time_.WaitUntil([&] { return done; }, kNoDeadline);
}

}  // namespace tavrin
