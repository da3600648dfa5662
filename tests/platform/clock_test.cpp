#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock/event_loop.h"
#include "sim/devices.h"
#include "sim/sim_bus.h"

namespace tavrin {
namespace {

int64_t RealMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(VirtualTime, PumpWaitTakesVirtualNotRealTime) {
  VirtualEventLoop loop;
  const int64_t realStart = RealMs();
  loop.PumpWait(500);
  EXPECT_EQ(loop.MillisecondClock(), 500);
  loop.PumpWait(0);
  EXPECT_EQ(loop.MillisecondClock(), 500);
  EXPECT_LT(RealMs() - realStart, 50);
}

// A device that answers every report with the same report, a fixed time later.
class EchoDevice final : public sim::SimDevice {
 public:
  explicit EchoDevice(int delayMs) : SimDevice(Info()), delayMs_(delayMs) {}
  void OnOutputReport(std::span<const uint8_t> report) override {
    SendAnswer(std::vector<uint8_t>(report.begin(), report.end()), delayMs_);
  }
  static HidDeviceInfo Info() {
    HidDeviceInfo i;
    i.inputReportLength = i.outputReportLength = 4;
    return i;
  }

 private:
  int delayMs_;
};

// A reader thread that takes part in virtual time and keeps the last report's byte 1.
class Reader {
 public:
  Reader(VirtualTimeSource& time, HidHandle& handle, std::function<void()> onReport = nullptr)
      : thread_(time.StartThread([&handle, this, onReport] {
          std::vector<uint8_t> buf(4);
          for (;;) {
            size_t got = 0;
            HidReadStatus s = handle.Read(buf, -1, &got);
            if (s != HidReadStatus::Ok) {
              status = s;
              return;
            }
            lastByte = buf[1];
            if (onReport) onReport();
          }
        })) {}
  ~Reader() { thread_.join(); }
  std::atomic<int> lastByte{-1};
  std::atomic<HidReadStatus> status{HidReadStatus::Ok};

 private:
  std::thread thread_;
};

TEST(VirtualTime, ReaderBlockedOnIdleDeviceDoesNotStopTime) {
  VirtualEventLoop loop;
  sim::SimBus bus(loop.Time());
  bus.Add(std::make_shared<EchoDevice>(1));
  auto handle = bus.Open("sim-hid-0", HidAccess::Read);
  ASSERT_TRUE(handle);
  {
    Reader reader(loop.Clock(), *handle);
    const int64_t realStart = RealMs();
    loop.PumpWait(1000);
    EXPECT_EQ(loop.MillisecondClock(), 1000);
    EXPECT_LT(RealMs() - realStart, 200);
    handle->Cancel();
  }
}

TEST(VirtualTime, ReplyScheduledSevenMsLaterIsSeenAtSevenMs) {
  VirtualEventLoop loop;
  sim::SimBus bus(loop.Time());
  bus.Add(std::make_shared<EchoDevice>(7));
  auto writer = bus.Open("sim-hid-0", HidAccess::Write);
  auto readHandle = bus.Open("sim-hid-0", HidAccess::Read);
  Reader reader(loop.Clock(), *readHandle);
  loop.PumpWait(3);
  const int64_t sent = loop.MillisecondClock();
  ASSERT_TRUE(writer->Write(std::vector<uint8_t>{3, 0x42, 0, 0}));
  while (reader.lastByte != 0x42 && loop.MillisecondClock() < sent + 500) loop.PumpWait(1);
  EXPECT_EQ(reader.lastByte, 0x42);
  EXPECT_EQ(loop.MillisecondClock() - sent, 7);
  readHandle->Cancel();
}

TEST(VirtualTime, SynchronizeFromReaderRunsOnUiThreadDuringPumpWait) {
  VirtualEventLoop loop;
  sim::SimBus bus(loop.Time());
  bus.Add(std::make_shared<EchoDevice>(5));
  auto writer = bus.Open("sim-hid-0", HidAccess::Write);
  auto readHandle = bus.Open("sim-hid-0", HidAccess::Read);
  const auto uiThread = std::this_thread::get_id();
  std::atomic<int> ranOnUi{0};
  int64_t seenAt = -1;  // written on the UI thread only
  {
    Reader reader(loop.Clock(), *readHandle, [&] {
      loop.Synchronize([&] {
        if (std::this_thread::get_id() == uiThread) ++ranOnUi;
        seenAt = loop.MillisecondClock();
      });
    });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->Write(std::vector<uint8_t>{3, 1, 2, 3}));
    loop.PumpWait(100);
    readHandle->Cancel();
    loop.PumpWait(1);
  }
  EXPECT_EQ(ranOnUi, 3);
  EXPECT_EQ(seenAt, 5);
  EXPECT_EQ(loop.MillisecondClock(), 101);
}

TEST(VirtualTime, PostedWorkRunsInOrderDuringWait) {
  VirtualEventLoop loop;
  std::vector<int> order;
  std::thread worker([&] {
    for (int i = 0; i < 5; ++i) loop.Post([&order, i] { order.push_back(i); });
  });
  worker.join();
  loop.PumpWait(10);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(VirtualTime, TimeWaitsForBusyParticipant) {
  // A participant that is working (not waiting) holds virtual time still.
  VirtualEventLoop loop;
  std::atomic<bool> release{false};
  std::atomic<int64_t> seen{-1};
  std::atomic<bool> registered{false};
  std::thread worker([&] {
    VirtualTimeSource::Participant self(loop.Clock());
    registered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seen = loop.Clock().NowMs();
    loop.Clock().SleepFor(20);
  });
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    release = true;
  });
  while (!registered) std::this_thread::yield();
  loop.PumpWait(10);  // can only finish once the worker waits
  releaser.join();
  loop.PumpWait(20);  // a participant never blocks outside the clock, join included
  worker.join();
  EXPECT_EQ(seen, 0);
}

TEST(RealTime, WaitUntilHonoursDeadlineAndWakesOnChange) {
  PlainEventLoop loop;
  const int64_t start = loop.MillisecondClock();
  loop.PumpWait(20);
  EXPECT_GE(loop.MillisecondClock() - start, 20);
  bool flag = false;
  std::thread t([&] { loop.Time().Mutate([&] { flag = true; }); });
  EXPECT_TRUE(loop.Time().WaitUntil([&] { return flag; }, loop.MillisecondClock() + 5000));
  t.join();
}

}  // namespace
}  // namespace tavrin
