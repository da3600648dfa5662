// What waiting costs: a PumpWait(1) on virtual time with an idle reader thread blocked on its
// device, a whole request/answer cycle through a reader that hands the answer over with
// Synchronize, and a Mutate that concerns none of the waiters.

#include <benchmark/benchmark.h>

#include <optional>

#include "platform/clock/event_loop.h"
#include "platform/hid/hid_reader_thread.h"
#include "sim/sim_bus.h"

namespace {

using namespace tavrin;

class Echo final : public sim::SimDevice {
 public:
  Echo() : SimDevice(Info()) {}
  void OnOutputReport(std::span<const uint8_t> report) override {
    SendAnswer(std::vector<uint8_t>(report.begin(), report.end()), 1);
  }
  static HidDeviceInfo Info() {
    HidDeviceInfo i;
    i.inputReportLength = i.outputReportLength = 4;
    return i;
  }
};

struct Rig {
  VirtualEventLoop loop;
  sim::SimBus bus{loop.Time()};
  int answers = 0;  // loop thread only
  std::unique_ptr<HidHandle> write;
  std::optional<HidReaderThread> reader;
  Rig() {
    bus.Add(std::make_shared<Echo>());
    write = bus.Open("sim-hid-0", HidAccess::Write);
    reader.emplace(loop, bus.Open("sim-hid-0", HidAccess::Read), "reader",
                   [this](HidHandle& h, ParticipantThread&) {
                     std::vector<uint8_t> buf(4);
                     size_t got = 0;
                     while (h.Read(buf, -1, &got) == HidReadStatus::Ok) {
                       loop.Synchronize([this] { ++answers; });
                     }
                   });
  }
};

void BM_VirtualPumpWait1WithIdleReader(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) rig.loop.PumpWait(1);
}
BENCHMARK(BM_VirtualPumpWait1WithIdleReader);

void BM_VirtualRequestAnswerCycle(benchmark::State& state) {
  Rig rig;
  const std::vector<uint8_t> request{3, 0x40, 0, 0};
  for (auto _ : state) {
    const int want = rig.answers + 1;
    rig.write->Write(request);
    rig.loop.PumpUntil([&] { return rig.answers == want; }, 500);
  }
}
BENCHMARK(BM_VirtualRequestAnswerCycle);

void BM_MutateWithIdleWaiters(benchmark::State& state) {
  Rig rig;  // the reader and the simulator's scheduler wait on the clock
  int unrelated = 0;
  for (auto _ : state) rig.loop.Time().Mutate([&] { ++unrelated; });
  benchmark::DoNotOptimize(unrelated);
}
BENCHMARK(BM_MutateWithIdleWaiters);

}  // namespace

BENCHMARK_MAIN();
