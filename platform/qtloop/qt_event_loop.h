#pragma once
// The event loops of the Qt programs. QtEventLoop: real time; its waits sleep in Qt's event
// dispatcher, so the windows keep painting and answering, and posted work and timers also run
// from the program's main loop. VirtualQtEventLoop: the same forms on virtual time, for tests
// of whole flows (connect, console, programming): Qt's events are processed in every pass of
// a wait, and the loop's timers fire in virtual time.

#include <QObject>
#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "platform/clock/event_loop.h"

class QTimer;

namespace tavrin {

class QtEventLoop final : public ClockedEventLoop {
 public:
  QtEventLoop();
  ~QtEventLoop() override;
  TimerId AddTimer(int periodMs, std::function<void()> fn) override;
  void RemoveTimer(TimerId id) override;

 protected:
  void DispatchNative() override;
  bool Sleep(const std::function<bool()>& wake, int64_t wakeAtNs) override;
  void OnQueued() override;

 private:
  static constexpr int64_t kClockStretchMs = 2;
  RealTimeSource clock_;
  std::unique_ptr<QObject> context_;  // receiver of the drains; queued calls die with it
  std::atomic<bool> drainQueued_{false};
  std::map<TimerId, QTimer*> timers_;
  std::vector<QTimer*> spareTimers_;
  TimerId nextTimerId_ = 1;
};

class VirtualQtEventLoop final : public ClockedEventLoop {
 public:
  VirtualQtEventLoop() : ClockedEventLoop(clock_), self_(clock_) {}
  VirtualTimeSource& Clock() { return clock_; }

 protected:
  void DispatchNative() override;

 private:
  VirtualTimeSource clock_;
  VirtualTimeSource::Participant self_;
};

}  // namespace tavrin
