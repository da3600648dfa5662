#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/clock/event_loop.h"
#include "platform/clock/participant_thread.h"
#include "platform/hid/hid_bus_factory.h"
#include "platform/hid/hid_reader_thread.h"
#include "platform/hid/sim_client_bus.h"
#include "sim/sim_bus.h"
#include "tests/platform/clock_fixtures.h"

namespace tavrin {
namespace {

using testing::DiagnosticCatcher;
using testing::RealMs;
using testing::StreamDevice;
using testing::Watchdog;

// A reader that hands the byte 1 of every report to the loop thread with Synchronize.
struct SyncReader {
  SyncReader(EventLoop& loop, std::unique_ptr<HidHandle> handle)
      : thread(loop, std::move(handle), "reader", [this, &loop](HidHandle& h, ParticipantThread&) {
          std::vector<uint8_t> buf(4);
          for (;;) {
            size_t got = 0;
            HidReadStatus s = h.Read(buf, -1, &got);
            if (s != HidReadStatus::Ok) {
              loop.Synchronize([this, s] { end = s; });
              return;
            }
            const uint8_t b = buf[1];
            loop.Synchronize([this, b] {
              last = b;
              ++count;
            });
          }
        }) {}
  // Written on the loop thread only.
  int last = -1;
  int count = 0;
  HidReadStatus end = HidReadStatus::Ok;
  HidReaderThread thread;
};

std::vector<uint8_t> Report(uint8_t b1, uint8_t b2 = 0, uint8_t b3 = 0) { return {3, b1, b2, b3}; }

TEST(VirtualTime, WaitsTakeVirtualNotRealTime) {
  VirtualEventLoop loop;
  const int64_t realStart = RealMs();
  loop.PumpWait(500);
  EXPECT_EQ(loop.MillisecondClock(), 500);
  EXPECT_FALSE(loop.PumpUntil([] { return false; }, 250));
  EXPECT_EQ(loop.MillisecondClock(), 750);
  EXPECT_LT(RealMs() - realStart, 1000);
}

TEST(VirtualTime, ReaderBlockedOnIdleDeviceDoesNotStopTime) {
  VirtualEventLoop loop;
  sim::SimBus bus(loop.Time());
  bus.Add(std::make_shared<StreamDevice>(1));
  SyncReader reader(loop, bus.Open("sim-hid-0", HidAccess::Read));
  loop.PumpWait(1000);
  EXPECT_EQ(loop.MillisecondClock(), 1000);
}

TEST(VirtualTime, ReplyScheduledSevenMsLaterIsSeenAtSevenMs) {
  VirtualEventLoop loop;
  sim::SimBus bus(loop.Time());
  bus.Add(std::make_shared<StreamDevice>(7));
  auto writer = bus.Open("sim-hid-0", HidAccess::Write);
  SyncReader reader(loop, bus.Open("sim-hid-0", HidAccess::Read));
  loop.PumpWait(3);
  ASSERT_TRUE(writer->Write(Report(0x42)));
  // The answer is handed over by Synchronize, so the predicate only needs the loop's state;
  // PumpUntil looks at it after every pass.
  EXPECT_TRUE(loop.PumpUntil([&] { return reader.count == 1; }, 500));
  EXPECT_EQ(reader.last, 0x42);
  EXPECT_EQ(loop.MillisecondClock(), 10);
}

// Everything the devices do at an instant happens before a wait that ends at that instant
// returns: the run is the same every time.
TEST(VirtualTime, AnInstantHasSettledWhenAWaitEndsThere) {
  Watchdog dog(120);
  for (int run = 0; run < 300; ++run) {
    VirtualEventLoop loop;
    sim::SimBus bus(loop.Time());
    bus.Add(std::make_shared<StreamDevice>(7));
    auto writer = bus.Open("sim-hid-0", HidAccess::Write);
    SyncReader reader(loop, bus.Open("sim-hid-0", HidAccess::Read));
    ASSERT_TRUE(writer->Write(Report(0x10)));
    ASSERT_TRUE(writer->Write(Report(0x11)));
    loop.PumpWait(7);
    ASSERT_EQ(reader.count, 2) << "run " << run;
    ASSERT_EQ(loop.MillisecondClock(), 7);
  }
}

TEST(VirtualTime, PumpWaitZeroIsAYieldThatLetsTimeMove) {
  Watchdog dog(30);
  VirtualEventLoop loop;
  int polls = 0;
  while (loop.MillisecondClock() < 5) {
    loop.PumpWait(0);
    ++polls;
  }
  EXPECT_EQ(polls, 5);
}

// A wait ends at its deadline whatever is queued: a task that posts itself again, and (on real
// time) another thread that floods the queue.
TEST(Loops, AWaitEndsAtItsDeadlineWhateverIsQueued) {
  Watchdog dog(60);
  auto selfReposting = [](EventLoop& loop) {
    int runs = 0;
    bool stop = false;
    std::function<void()> again = [&] {
      ++runs;
      if (!stop) loop.Post(again);
    };
    loop.Post(again);
    const int64_t start = loop.MillisecondClock();
    loop.PumpWait(10);
    EXPECT_GE(loop.MillisecondClock() - start, 10);
    EXPECT_GE(runs, 1);
    stop = true;
    loop.PumpWait(5);  // runs the last one, which posts nothing more
    return loop.MillisecondClock() - start;
  };
  VirtualEventLoop virt;
  EXPECT_EQ(selfReposting(virt), 15);
  PlainEventLoop plain;
  selfReposting(plain);

  std::atomic<bool> stop{false};
  std::atomic<int> ran{0};
  std::thread flood([&] {
    while (!stop) plain.Post([&] { ++ran; });
  });
  for (int i = 0; i < 20; ++i) plain.PumpWait(10);
  stop = true;
  flood.join();
  plain.PumpWait(1);
  EXPECT_GT(ran.load(), 0);
}

// A wait of n ms lasts at least n ms on real time, whatever the phase of the millisecond it
// starts in: a bootloader still busy with the last packet refuses the next one.
TEST(RealTime, NoWaitEndsBeforeItsTime) {
  Watchdog dog(60);
  PlainEventLoop loop;
  RealTimeSource clock;
  auto nowUs = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  unsigned phase = 12345;
  for (int n : {1, 5}) {
    int64_t shortestLoop = INT64_MAX, shortestSleep = INT64_MAX;
    for (int i = 0; i < 300; ++i) {
      phase = phase * 1103515245u + 12345u;
      const int64_t spinUntil = nowUs() + (phase >> 8) % 1000;  // a random phase
      while (nowUs() < spinUntil) {
      }
      int64_t t0 = nowUs();
      loop.PumpWait(n);
      shortestLoop = std::min(shortestLoop, nowUs() - t0);
      t0 = nowUs();
      clock.SleepFor(n);
      shortestSleep = std::min(shortestSleep, nowUs() - t0);
    }
    EXPECT_GE(shortestLoop, 1000 * n) << "PumpWait(" << n << ")";
    EXPECT_GE(shortestSleep, 1000 * n) << "SleepFor(" << n << ")";
  }
}

TEST(Loops, PumpUntilEndsWhenItsConditionHoldsOrAtTheDeadline) {
  Watchdog dog(30);
  auto run = [](EventLoop& loop, int64_t expectAt) {
    bool flag = false;  // guarded by the clock
    ParticipantThread setter(loop, "setter", [&](ParticipantThread&) {
      loop.Time().SleepFor(20);
      loop.Time().Mutate([&] { flag = true; });
    });
    const int64_t start = loop.MillisecondClock();
    EXPECT_TRUE(loop.PumpUntil([&] { return flag; }, 5000));
    if (expectAt >= 0) {
      EXPECT_EQ(loop.MillisecondClock() - start, expectAt);
    }
    EXPECT_LT(loop.MillisecondClock() - start, 5000);
    const int64_t second = loop.MillisecondClock();
    EXPECT_FALSE(loop.PumpUntil([] { return false; }, 30));
    EXPECT_GE(loop.MillisecondClock() - second, 30);
  };
  VirtualEventLoop virt;
  run(virt, 20);
  PlainEventLoop plain;
  run(plain, -1);
}

TEST(Timers, FireInVirtualTimeAndCanBeRemovedFromTheirOwnCallback) {
  VirtualEventLoop loop;
  std::vector<int64_t> fired;
  TimerId id = 0;
  id = loop.AddTimer(100, [&] {
    fired.push_back(loop.MillisecondClock());
    if (fired.size() == 3) loop.RemoveTimer(id);
  });
  std::vector<int64_t> other;
  TimerId second = loop.AddTimer(250, [&] { other.push_back(loop.MillisecondClock()); });
  loop.PumpWait(1000);
  EXPECT_EQ(fired, (std::vector<int64_t>{100, 200, 300}));
  EXPECT_EQ(other, (std::vector<int64_t>{250, 500, 750, 1000}));
  loop.RemoveTimer(second);
  loop.PumpWait(1000);
  EXPECT_EQ(other.size(), 4u);
  // A timer also ends a PumpUntil's sleep, so its condition is looked at after the callback.
  bool set = false;
  TimerId third = loop.AddTimer(30, [&] { set = true; });
  EXPECT_TRUE(loop.PumpUntil([&] { return set; }, 1000));
  EXPECT_EQ(loop.MillisecondClock(), 2030);
  loop.RemoveTimer(third);
}

TEST(Timers, FireOnRealTime) {
  PlainEventLoop loop;
  int count = 0;
  TimerId id = loop.AddTimer(5, [&] { ++count; });
  loop.PumpWait(60);
  loop.RemoveTimer(id);
  EXPECT_GE(count, 2);
  const int seen = count;
  loop.PumpWait(20);
  EXPECT_EQ(count, seen);
}

// The pumping join: the thread is in the middle of handing something to the loop thread (or
// about to) when it is told to stop; the join keeps running that work until it has finished.
TEST(Join, PumpingJoinEndsWhileTheThreadIsInSynchronize) {
  Watchdog dog(60);
  auto run = [](EventLoop& loop) {
    for (int round = 0; round < 20; ++round) {
      int handed = 0;  // loop thread only
      ParticipantThread worker(loop, "worker", [&](ParticipantThread& self) {
        while (!self.StopRequested()) loop.Synchronize([&] { ++handed; });
        loop.Synchronize([&] { ++handed; });  // one more after the stop, as a reader's last line
      });
      // (A thread that hands work over without ever waiting is endless work at one instant:
      // wait for the hand-overs, not for time.)
      EXPECT_TRUE(loop.PumpUntil([&] { return handed >= 3 + round % 4; }, 1000));
      worker.RequestStop();
      worker.Join();
      EXPECT_GT(handed, 0);
    }
  };
  VirtualEventLoop virt;
  run(virt);
  PlainEventLoop plain;
  run(plain);
}

TEST(JoinDeathTest, JoiningAThreadFromInsideItsOwnSynchronizeStopsWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PlainEventLoop loop;
        std::optional<ParticipantThread> worker;
        worker.emplace(loop, "worker", [&](ParticipantThread&) {
          loop.Synchronize([&] { worker->Join(); });
        });
        loop.PumpWait(1000);
      },
      "joined from inside its own Synchronize");
}

// A handle that notices being destroyed while a read is in progress.
class WatchedHandle final : public HidHandle {
 public:
  WatchedHandle(TimeSource& time, std::atomic<bool>& misuse) : time_(time), misuse_(misuse) {}
  ~WatchedHandle() override {
    if (time_.Test([this] { return reading_; })) misuse_ = true;
  }
  bool Write(std::span<const uint8_t>) override { return true; }
  HidReadStatus Read(std::span<uint8_t>, int, size_t* got) override {
    *got = 0;
    time_.Mutate([this] { reading_ = true; });
    time_.WaitUntil([this] { return cancelled_; }, kNoDeadline);
    time_.Mutate([this] { reading_ = false; });
    return HidReadStatus::Closed;
  }
  bool StillAttached() override { return true; }
  void Cancel() override {
    time_.Mutate([this] { cancelled_ = true; });
  }
  const HidDeviceInfo& Info() const override { return info_; }

 private:
  TimeSource& time_;
  std::atomic<bool>& misuse_;
  HidDeviceInfo info_;
  bool reading_ = false;
  bool cancelled_ = false;
};

TEST(HidReaderThread, StopEndsABlockedReadBeforeTheHandleIsClosed) {
  Watchdog dog(30);
  std::atomic<bool> misuse{false};
  VirtualEventLoop loop;
  int reads = 0;
  {
    HidReaderThread reader(loop, std::make_unique<WatchedHandle>(loop.Time(), misuse), "reader",
                           [&](HidHandle& h, ParticipantThread& self) {
                             std::vector<uint8_t> buf(4);
                             size_t got = 0;
                             while (!self.StopRequested()) {
                               if (h.Read(buf, -1, &got) != HidReadStatus::Ok) break;
                             }
                             loop.Synchronize([&] { ++reads; });
                           });
    loop.PumpWait(50);
    reader.Stop();
    reader.Stop();  // twice is fine
  }
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(misuse);
}

// A participant blocked outside the clock stops virtual time: the stall is reported with the
// thread's name. The clock-aware lock does not stall.
TEST(Stalls, APlainMutexHeldAcrossAWaitIsReportedAndTheClockMutexIsNot) {
  Watchdog dog(60);
  {
    DiagnosticCatcher diag;
    VirtualEventLoop loop;
    loop.Clock().SetStallReportMs(100);
    std::mutex plain;
    bool release = false;  // guarded by the clock
    std::atomic<bool> locked{false};
    ParticipantThread holder(loop, "holder", [&](ParticipantThread&) {
      std::lock_guard lock(plain);
      locked = true;
      loop.Time().WaitUntil([&] { return release; }, 10);
    });
    while (!locked) std::this_thread::yield();
    std::thread rescue([&] {  // outside virtual time: ends the stall once it is reported
      while (diag.Texts().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      loop.Time().Mutate([&] { release = true; });
    });
    { std::lock_guard lock(plain); }  // the fault: the UI thread blocks outside the clock
    rescue.join();
    EXPECT_NE(diag.Texts().find("'ui'"), std::string::npos) << diag.Texts();
    EXPECT_NE(diag.Texts().find("outside the clock"), std::string::npos);
  }
  {
    DiagnosticCatcher diag;
    VirtualEventLoop loop;
    loop.Clock().SetStallReportMs(100);
    ClockMutex transfer(loop.Time());
    std::atomic<bool> locked{false};
    ParticipantThread holder(loop, "holder", [&](ParticipantThread&) {
      std::lock_guard lock(transfer);
      locked = true;
      loop.Time().SleepFor(10);
    });
    while (!locked) std::this_thread::yield();
    { std::lock_guard lock(transfer); }
    EXPECT_EQ(loop.MillisecondClock(), 10);
    EXPECT_TRUE(transfer.try_lock_until(loop.MillisecondClock() + 5));
    EXPECT_FALSE(transfer.try_lock_until(loop.MillisecondClock() + 5));
    EXPECT_EQ(loop.MillisecondClock(), 15);
    transfer.unlock();
    EXPECT_EQ(diag.Texts(), "");
  }
}

TEST(Stalls, AConditionChangedOutsideMutateIsReportedAndStillSeen) {
  Watchdog dog(60);
  std::atomic<bool> flag{false};
  {
    DiagnosticCatcher diag;
    VirtualEventLoop loop;
    std::atomic<int64_t> sawAt{-1};
    ParticipantThread waiter(loop, "waiter", [&](ParticipantThread&) {
      loop.Time().WaitUntil([&] { return flag.load(); }, kNoDeadline);
      sawAt = loop.MillisecondClock();
    });
    loop.PumpWait(5);
    flag = true;  // the fault
    loop.PumpWait(5);
    waiter.Join();
    EXPECT_EQ(sawAt, 5);
    EXPECT_NE(diag.Texts().find("without Mutate"), std::string::npos);
  }
  {
    DiagnosticCatcher diag;
    RealTimeSource time;
    flag = false;
    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      flag = true;
    });
    const int64_t start = time.NowMs();
    EXPECT_TRUE(time.WaitUntil([&] { return flag.load(); }, start + 20000));
    EXPECT_LT(time.NowMs() - start, 20000);
    setter.join();
    EXPECT_NE(diag.Texts().find("without Mutate"), std::string::npos);
  }
}

TEST(Stalls, AVirtualLoopRefusesABackendOnAnotherClock) {
  VirtualEventLoop virt;
  PlainEventLoop plain;
  sim::SimBus onVirtual(virt.Time());
  sim::SimBus onReal(plain.Time());
  auto client = MakeSimClientBus("/nonexistent/socket");
  struct Case {
    HidBus& bus;
    TimeSource& loop;
    bool fits;
  } cases[] = {
      {onVirtual, virt.Time(), true},  {*client, virt.Time(), false},
      {onReal, virt.Time(), false},    {onVirtual, plain.Time(), false},
      {onReal, plain.Time(), true},    {*client, plain.Time(), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(CheckBusClock(cases[i].bus, cases[i].loop).empty(), cases[i].fits) << i;
  }
}

// A change only wakes the threads whose condition it made true.
TEST(WakeCost, AnUnrelatedChangeDoesNotWakeAWaiter) {
  Watchdog dog(30);
  auto run = [](TimeSource& time) {
    bool mine = false;
    int other = 0;
    std::atomic<int> evaluationsOnWaiter{0};
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
      const auto self = std::this_thread::get_id();
      waiting = true;
      time.WaitUntil(
          [&] {
            if (std::this_thread::get_id() == self) ++evaluationsOnWaiter;
            return mine;
          },
          kNoDeadline);
    });
    const int64_t started = RealMs();
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 1000; ++i) time.Mutate([&] { ++other; });
    time.Mutate([&] { mine = true; });
    waiter.join();
    // Its first look, the look when woken, and on real time one look per recheck period.
    EXPECT_LE(evaluationsOnWaiter.load(), 3 + int(RealMs() - started) / 50);
  };
  RealTimeSource real;
  run(real);
  VirtualTimeSource virt;
  run(virt);
}

}  // namespace
}  // namespace tavrin
