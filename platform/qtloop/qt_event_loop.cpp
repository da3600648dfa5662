#include "platform/qtloop/qt_event_loop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

namespace tavrin {

QtEventLoop::QtEventLoop() : ClockedEventLoop(clock_), context_(std::make_unique<QObject>()) {}

QtEventLoop::~QtEventLoop() {
  for (auto& [id, timer] : timers_) delete timer;
  for (QTimer* timer : spareTimers_) delete timer;
}

void QtEventLoop::DispatchNative() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

bool QtEventLoop::Sleep(const std::function<bool()>& wake, int64_t wakeAtNs) {
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread());
  if (!dispatcher) return ClockedEventLoop::Sleep(wake, wakeAtNs);
  // Any change on the clock wakes Qt's dispatcher, and the condition is looked at here, on the
  // loop thread: Qt's event handlers run while the loop sleeps, so another thread must not
  // evaluate a condition that may look at what those handlers change.
  static const std::function<bool()> kAnyChange = [] { return true; };
  RealTimeSource::Watch watch(clock_, kAnyChange, [dispatcher] { dispatcher->wakeUp(); });
  QTimer alarm;
  alarm.setSingleShot(true);
  alarm.setTimerType(Qt::PreciseTimer);
  for (;;) {
    watch.Rearm();
    if (clock_.Test(wake)) return true;
    const int64_t now = clock_.NowNs();
    if (wakeAtNs != kNoDeadline) {
      if (now >= wakeAtNs) return false;
      // Qt's timers count whole milliseconds and its dispatcher may wake a little late: the last
      // stretch is a clock wait, which ends at the deadline. Qt's events wait for it (at most
      // kClockStretchMs); work from other threads still wakes it.
      const int64_t left = wakeAtNs - now;
      if (left <= kClockStretchMs * kNsPerMs) return clock_.WaitUntilNs(wake, wakeAtNs);
      // (Rounded up: a timer of 0 would turn this into a busy loop.)
      alarm.start(int((left - kClockStretchMs * kNsPerMs + kNsPerMs - 1) / kNsPerMs));
    }
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

void QtEventLoop::OnQueued() {
  // Work posted while the program sits in its main loop (not in one of our waits) must run
  // too: one queued drain at a time.
  if (drainQueued_.exchange(true)) return;
  QMetaObject::invokeMethod(
      context_.get(),
      [this] {
        drainQueued_ = false;
        ProcessPending();
      },
      Qt::QueuedConnection);
}

TimerId QtEventLoop::AddTimer(int periodMs, std::function<void()> fn) {
  QTimer* timer;
  if (spareTimers_.empty()) {
    timer = new QTimer;
    timer->setTimerType(Qt::PreciseTimer);
  } else {
    timer = spareTimers_.back();
    spareTimers_.pop_back();
  }
  QObject::connect(timer, &QTimer::timeout, std::move(fn));
  timer->start(periodMs > 0 ? periodMs : 1);
  TimerId id = nextTimerId_++;
  timers_[id] = timer;
  return id;
}

void QtEventLoop::RemoveTimer(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  // It may be the timer whose callback is running: keep the object for the next AddTimer.
  it->second->stop();
  QObject::disconnect(it->second, &QTimer::timeout, nullptr, nullptr);
  spareTimers_.push_back(it->second);
  timers_.erase(it);
}

void VirtualQtEventLoop::DispatchNative() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace tavrin
