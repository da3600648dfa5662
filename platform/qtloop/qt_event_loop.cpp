#include "platform/qtloop/qt_event_loop.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <thread>

namespace tavrin {

void QtEventLoop::PumpWait(int ms) {
  const int64_t deadline = clock_.NowMs() + (ms > 0 ? ms : 0);
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  for (int64_t left = deadline - clock_.NowMs(); left > 0; left = deadline - clock_.NowMs()) {
    // A nested loop sleeps until an event or the timer, and handles what comes.
    QEventLoop nested;
    QTimer::singleShot(std::chrono::milliseconds(left), Qt::PreciseTimer, &nested,
                       &QEventLoop::quit);
    nested.exec();
  }
  std::this_thread::yield();
}

void QtEventLoop::Synchronize(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(app, std::move(fn), Qt::BlockingQueuedConnection);
}

void QtEventLoop::Post(std::function<void()> fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

}  // namespace tavrin
