#include "platform/qtloop/qt_event_loop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <thread>

namespace tavrin {
namespace {

TEST(QtEventLoop, PumpWaitKeepsEventsFlowingAndWaitsItsTime) {
  QtEventLoop loop;
  int fired = 0;
  QTimer::singleShot(5, [&] { ++fired; });
  const int64_t start = loop.MillisecondClock();
  loop.PumpWait(30);
  EXPECT_GE(loop.MillisecondClock() - start, 30);
  EXPECT_EQ(fired, 1);
}

TEST(QtEventLoop, SynchronizeFromAWorkerRunsOnTheGuiThread) {
  QtEventLoop loop;
  QThread* gui = QCoreApplication::instance()->thread();
  bool onGui = false;
  bool posted = false;
  std::thread worker([&] {
    loop.Synchronize([&] { onGui = QThread::currentThread() == gui; });
    loop.Post([&] { posted = true; });
  });
  while (!posted) loop.PumpWait(1);
  worker.join();
  EXPECT_TRUE(onGui);
}

}  // namespace
}  // namespace tavrin
