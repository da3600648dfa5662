// The loops and the simulator used the way the device link uses them: a reader thread that
// hands every report to the loop thread, requests waited for with PumpUntil, streams, stops
// and joins, unplugs, two connections at once. Each runs on virtual and on real time, under a
// watchdog that fails the test instead of hanging CI. scripts/soak-clock.sh repeats them.

#include <gtest/gtest.h>

#include <chrono>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>

#include "platform/clock/event_loop.h"
#include "platform/clock/participant_thread.h"
#include "platform/hid/hid_reader_thread.h"
#include "sim/sim_bus.h"
#include "tests/platform/clock_fixtures.h"

namespace tavrin {
namespace {

using testing::RealMs;
using testing::StreamDevice;
using testing::Watchdog;

// One open device: a write handle and a reader that hands each report to the loop thread.
class Connection {
 public:
  Connection(EventLoop& loop, sim::SimBus& bus, const std::string& path) : loop_(loop) {
    write_ = bus.Open(path, HidAccess::Write);
    auto read = bus.Open(path, HidAccess::Read);
    EXPECT_TRUE(write_ && read);
    reader_.emplace(loop, std::move(read), "reader", [this](HidHandle& h, ParticipantThread&) {
      std::vector<uint8_t> buf(4);
      for (;;) {
        size_t got = 0;
        const HidReadStatus s = h.Read(buf, -1, &got);
        if (s == HidReadStatus::Timeout) continue;
        if (s != HidReadStatus::Ok) {
          loop_.Synchronize([this, s] { end = s; });
          return;
        }
        const uint8_t b1 = buf[1], b2 = buf[2];
        loop_.Synchronize([this, b1, b2] {
          ++reports;
          lastKind = b1;
          lastValue = b2;
        });
      }
    });
  }
  bool Send(uint8_t b1, uint8_t b2 = 0, uint8_t b3 = 0) {
    return write_->Write(std::vector<uint8_t>{3, b1, b2, b3});
  }
  void Disconnect() {
    reader_.reset();
    write_.reset();
  }

  // Loop thread only.
  int reports = 0;
  int lastKind = -1;
  int lastValue = -1;
  HidReadStatus end = HidReadStatus::Ok;

 private:
  EventLoop& loop_;
  std::unique_ptr<HidHandle> write_;
  std::optional<HidReaderThread> reader_;
};

struct Clocked {
  std::unique_ptr<ClockedEventLoop> loop;
  bool isVirtual;
};
Clocked MakeLoop(bool virtualTime) {
  if (virtualTime) return {std::make_unique<VirtualEventLoop>(), true};
  return {std::make_unique<PlainEventLoop>(), false};
}

class ClockStress : public ::testing::TestWithParam<bool> {};

TEST_P(ClockStress, TenThousandRequestAnswerCycles) {
  Watchdog dog(240);
  auto [loop, isVirtual] = MakeLoop(GetParam());
  sim::SimBus bus(loop->Time());
  bus.Add(std::make_shared<StreamDevice>(isVirtual ? 2 : 0));
  Connection link(*loop, bus, "sim-hid-0");
  const int64_t realStart = RealMs();
  const int cycles = 10000;
  for (int i = 0; i < cycles; ++i) {
    const uint8_t tag = uint8_t(i);
    ASSERT_TRUE(link.Send(0x40, tag));
    ASSERT_TRUE(loop->PumpUntil([&] { return link.reports == i + 1; }, 500)) << "cycle " << i;
    ASSERT_EQ(link.lastValue, tag);
  }
  if (isVirtual) {
    EXPECT_EQ(loop->MillisecondClock(), 2 * cycles);
  }
  std::printf("[ figures  ] %s time: %d request/answer cycles in %lld ms of real time (%.1f us each)\n",
              isVirtual ? "virtual" : "real", cycles, (long long)(RealMs() - realStart),
              1000.0 * double(RealMs() - realStart) / cycles);
  link.Disconnect();
}

TEST_P(ClockStress, ConnectStreamDisconnectRepeated) {
  Watchdog dog(240);
  auto [loop, isVirtual] = MakeLoop(GetParam());
  sim::SimBus bus(loop->Time());
  bus.Add(std::make_shared<StreamDevice>(1));
  const int rounds = isVirtual ? 60 : 6;
  for (int round = 0; round < rounds; ++round) {
    Connection link(*loop, bus, "sim-hid-0");
    ASSERT_TRUE(link.Send(0x01, 1, uint8_t(round)));  // 1 kHz
    loop->PumpWait(100);
    if (isVirtual) {
      ASSERT_EQ(link.reports, 100) << "round " << round;
    } else {
      // On a busy machine the first report may come late: what counts is that the stream runs.
      ASSERT_TRUE(loop->PumpUntil([&] { return link.reports > 0; }, 20000)) << "round " << round;
    }
    // Disconnect while the stream runs: the reader is mid-hand-over more often than not.
    link.Disconnect();
    // The stream goes on into a closed connection; the next round's stop ends it.
    Connection stopper(*loop, bus, "sim-hid-0");
    ASSERT_TRUE(stopper.Send(0x02));
    stopper.Disconnect();
  }
}

TEST_P(ClockStress, UnplugMidStream) {
  Watchdog dog(120);
  auto [loop, isVirtual] = MakeLoop(GetParam());
  sim::SimBus bus(loop->Time());
  auto device = std::make_shared<StreamDevice>(1);
  device->SetName("panel");
  bus.Add(device);
  Connection link(*loop, bus, "sim-hid-0");
  ASSERT_TRUE(link.Send(0x01, 1));
  bus.UnplugAt("panel", loop->MillisecondClock() + 50);
  ASSERT_TRUE(loop->PumpUntil([&] { return link.end != HidReadStatus::Ok; }, 5000));
  EXPECT_EQ(link.end, HidReadStatus::Disconnected);
  if (isVirtual) {
    EXPECT_EQ(loop->MillisecondClock(), 50);
    EXPECT_EQ(link.reports, 49);  // the report due at the unplug instant never leaves
  }
  EXPECT_FALSE(link.Send(0x40));
  link.Disconnect();
}

TEST_P(ClockStress, TwoReadersAtOnce) {
  Watchdog dog(120);
  auto [loop, isVirtual] = MakeLoop(GetParam());
  sim::SimBus bus(loop->Time());
  bus.Add(std::make_shared<StreamDevice>(1));
  bus.Add(std::make_shared<StreamDevice>(1));
  Connection a(*loop, bus, "sim-hid-0");
  Connection b(*loop, bus, "sim-hid-1");
  ASSERT_TRUE(a.Send(0x01, 1));
  ASSERT_TRUE(b.Send(0x01, 1));
  loop->PumpWait(isVirtual ? 2000 : 300);
  if (isVirtual) {
    EXPECT_EQ(a.reports, 2000);
    EXPECT_EQ(b.reports, 2000);
  } else {
    EXPECT_GT(a.reports, 0);
    EXPECT_GT(b.reports, 0);
  }
  ASSERT_TRUE(a.Send(0x02));
  ASSERT_TRUE(b.Send(0x02));
  a.Disconnect();
  b.Disconnect();
}

// Work posted to the loop joins a thread whose Synchronize is queued behind it in the same
// pass: the join's own waits must run that Synchronize, or neither ever ends.
TEST_P(ClockStress, AJoinPostedFromAPassRunsTheSynchronizeQueuedBehindIt) {
  Watchdog dog(120);
  auto [loop, isVirtual] = MakeLoop(GetParam());
  for (int round = 0; round < (isVirtual ? 200 : 50); ++round) {
    int handed = 0;   // loop thread only
    bool joined = false;
    std::optional<ParticipantThread> worker;
    worker.emplace(*loop, "worker", [&](ParticipantThread&) {
      loop->Post([&] {
        worker->Join();
        joined = true;
      });
      loop->Synchronize([&] { ++handed; });  // queued behind the join
    });
    ASSERT_TRUE(loop->PumpUntil([&] { return joined; }, 5000)) << "round " << round;
    EXPECT_EQ(handed, 1);
  }
}

// A streaming reader whose line handler posts the disconnect: more lines are queued behind the
// stop when it runs.
TEST_P(ClockStress, AReaderStoppedByWorkItsOwnLinesPosted) {
  Watchdog dog(120);
  auto [loop, isVirtual] = MakeLoop(GetParam());
  sim::SimBus bus(loop->Time());
  bus.Add(std::make_shared<StreamDevice>(1));
  for (int round = 0; round < (isVirtual ? 40 : 10); ++round) {
    auto write = bus.Open("sim-hid-0", HidAccess::Write);
    auto read = bus.Open("sim-hid-0", HidAccess::Read);
    ASSERT_TRUE(write && read);
    std::optional<HidReaderThread> reader;
    int lines = 0;
    bool stopPosted = false, stopped = false;
    reader.emplace(*loop, std::move(read), "reader", [&](HidHandle& h, ParticipantThread& self) {
      std::vector<uint8_t> buf(4);
      while (!self.StopRequested()) {
        size_t got = 0;
        const HidReadStatus s = h.Read(buf, -1, &got);
        if (s == HidReadStatus::Timeout) continue;
        if (s != HidReadStatus::Ok) return;
        loop->Synchronize([&] {
          if (++lines == 5 + round % 7 && !stopPosted) {
            stopPosted = true;
            loop->Post([&] {
              reader->Stop();
              stopped = true;
            });
          }
        });
      }
    });
    ASSERT_TRUE(write->Write(std::vector<uint8_t>{3, 0x01, 1, 0}));
    ASSERT_TRUE(loop->PumpUntil([&] { return stopped; }, 5000)) << "round " << round;
    ASSERT_TRUE(write->Write(std::vector<uint8_t>{3, 0x02, 0, 0}));
    reader.reset();
  }
}

// A producer posts every millisecond work that takes 2 ms: the queue only grows, and a wait
// still ends at its deadline.
TEST_P(ClockStress, AWaitEndsAtItsDeadlineUnderAFloodOfPosts) {
  Watchdog dog(60);
  auto [loop, isVirtual] = MakeLoop(GetParam());
  std::atomic<int> ran{0};
  // Each task takes 2 ms of wall time however busy the machine is.
  auto spin = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2000);
    while (std::chrono::steady_clock::now() < until) {
    }
    ++ran;
  };
  ParticipantThread producer(*loop, "producer", [&](ParticipantThread& self) {
    while (!self.StopRequested()) {
      loop->Time().SleepFor(1);
      loop->Post(spin);
    }
  });
  loop->PumpWait(20);  // let the queue build up
  for (int i = 0; i < 10; ++i) {
    const int64_t start = loop->MillisecondClock();
    const int ranBefore = ran.load();
    loop->PumpWait(10);
    if (isVirtual) {
      EXPECT_EQ(loop->MillisecondClock() - start, 10);
    } else {
      // A wait of 10 ms runs at most the five tasks of 2 ms that fit in it and the one under way
      // at its deadline; a starved wait would work through the ever longer queue. A busy
      // machine only runs fewer.
      EXPECT_LE(ran.load() - ranBefore, 7) << "wait " << i;
    }
  }
  EXPECT_GT(ran.load(), 0);
  producer.RequestStop();
  producer.Join();
}

INSTANTIATE_TEST_SUITE_P(Clocks, ClockStress, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Virtual" : "Real"; });

}  // namespace
}  // namespace tavrin
