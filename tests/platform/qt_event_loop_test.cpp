#include "platform/qtloop/qt_event_loop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock/participant_thread.h"

namespace tavrin {
namespace {

int64_t RealMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(QtEventLoop, PumpWaitKeepsQtEventsFlowingAndWaitsItsTime) {
  QtEventLoop loop;
  int fired = 0;
  QTimer::singleShot(5, [&] { ++fired; });
  const int64_t start = loop.MillisecondClock();
  loop.PumpWait(30);
  EXPECT_GE(loop.MillisecondClock() - start, 30);
  EXPECT_EQ(fired, 1);
}

// A wait sleeps in Qt's dispatcher and spends its last stretch on the clock: from any phase of
// the millisecond, with Qt's own timers firing meanwhile, it never ends before its time.
TEST(QtEventLoop, NoWaitEndsBeforeItsTime) {
  QtEventLoop loop;
  QTimer busy;
  int ticks = 0;
  QObject::connect(&busy, &QTimer::timeout, [&] { ++ticks; });
  busy.start(1);
  const auto nowUs = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  unsigned phase = 777;
  for (int n : {1, 3, 5}) {
    int64_t shortest = INT64_MAX;
    for (int i = 0; i < 200; ++i) {
      phase = phase * 1103515245u + 12345u;
      const int64_t spinUntil = nowUs() + (phase >> 8) % 1000;
      while (nowUs() < spinUntil) {
      }
      const int64_t t0 = nowUs();
      if (i % 2) {
        loop.PumpWait(n);
      } else {
        loop.PumpUntil([] { return false; }, n);
      }
      shortest = std::min(shortest, nowUs() - t0);
    }
    EXPECT_GE(shortest, 1000 * n) << "wait of " << n << " ms";
  }
  EXPECT_GT(ticks, 0);
}

TEST(QtEventLoop, SynchronizeAndPostFromAWorkerRunOnTheGuiThread) {
  QtEventLoop loop;
  QThread* gui = QCoreApplication::instance()->thread();
  bool onGui = false;
  bool posted = false;
  ParticipantThread worker(loop, "worker", [&](ParticipantThread&) {
    loop.Synchronize([&] { onGui = QThread::currentThread() == gui; });
    loop.Post([&] { posted = true; });
  });
  EXPECT_TRUE(loop.PumpUntil([&] { return posted; }, 5000));
  EXPECT_TRUE(onGui);
}

// A change made by another thread ends the wait at once, although the loop sleeps in Qt's
// dispatcher and not on the clock.
TEST(QtEventLoop, PumpUntilWakesOnAChangeFromAnotherThread) {
  QtEventLoop loop;
  bool answered = false;  // guarded by the clock
  ParticipantThread device(loop, "device", [&](ParticipantThread&) {
    loop.Time().SleepFor(10);
    loop.Time().Mutate([&] { answered = true; });
  });
  const int64_t start = loop.MillisecondClock();
  EXPECT_TRUE(loop.PumpUntil([&] { return answered; }, 10000));
  EXPECT_LT(loop.MillisecondClock() - start, 10000);
}

// Posted work and timers also run from the program's main loop, outside any wait.
TEST(QtEventLoop, PostedWorkAndTimersRunFromTheMainLoop) {
  QtEventLoop loop;
  int ticks = 0;
  TimerId id = loop.AddTimer(5, [&] { ++ticks; });
  std::thread worker([&] {
    loop.Post([&] {
      QTimer::singleShot(40, [] { QCoreApplication::quit(); });
    });
  });
  worker.join();
  QCoreApplication::exec();
  loop.RemoveTimer(id);
  EXPECT_GE(ticks, 2);
  const int seen = ticks;
  loop.PumpWait(20);
  EXPECT_EQ(ticks, seen);
  // A removed timer's object is reused, with only the new callback.
  int other = 0;
  id = loop.AddTimer(5, [&] { ++other; });
  loop.PumpWait(30);
  loop.RemoveTimer(id);
  EXPECT_EQ(ticks, seen);
  EXPECT_GE(other, 1);
}

TEST(QtEventLoop, AWaitEndsAtItsDeadlineWhileWorkKeepsComing) {
  QtEventLoop loop;
  bool stop = false;
  int runs = 0;
  std::function<void()> again = [&] {
    ++runs;
    if (!stop) loop.Post(again);
  };
  loop.Post(again);
  loop.PumpWait(20);
  stop = true;
  loop.PumpWait(5);
  EXPECT_GT(runs, 1);
}

// Form tests of whole flows: Qt's events are processed in every pass, the loop's timers and
// a participant's waits run on virtual time.
TEST(VirtualQtEventLoop, FormsOnVirtualTime) {
  VirtualQtEventLoop loop;
  const int64_t realStart = RealMs();
  QLabel label("0");
  label.show();
  int qtEvents = 0;
  QTimer::singleShot(0, [&] { ++qtEvents; });
  std::vector<int64_t> ticks;
  TimerId id = loop.AddTimer(1000, [&] {
    ticks.push_back(loop.MillisecondClock());
    label.setText(QString::number(ticks.size()));
  });
  int64_t answeredAt = -1;
  ParticipantThread reader(loop, "reader", [&](ParticipantThread&) {
    loop.Time().SleepFor(2500);
    loop.Synchronize([&] { answeredAt = loop.MillisecondClock(); });
  });
  loop.PumpWait(10000);
  loop.RemoveTimer(id);
  EXPECT_EQ(loop.MillisecondClock(), 10000);
  EXPECT_EQ(qtEvents, 1);
  EXPECT_EQ(ticks.size(), 10u);
  EXPECT_EQ(ticks.front(), 1000);
  EXPECT_EQ(answeredAt, 2500);
  EXPECT_EQ(label.text(), "10");
  EXPECT_LT(RealMs() - realStart, 5000);
}

}  // namespace
}  // namespace tavrin
