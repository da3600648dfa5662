#pragma once
// The event loop of the Qt programs: waits keep the windows painting and answering.

#include "platform/clock/event_loop.h"

namespace tavrin {

class QtEventLoop final : public EventLoop {
 public:
  QtEventLoop() = default;
  int64_t MillisecondClock() override { return clock_.NowMs(); }
  void PumpWait(int ms) override;
  void Synchronize(std::function<void()> fn) override;
  void Post(std::function<void()> fn) override;
  TimeSource& Time() override { return clock_; }

 private:
  RealTimeSource clock_;
};

}  // namespace tavrin
