// CapView V2's bridge paths on virtual time: a kernel-class-7 capture of a 64 × 64 frame of
// 16-bit values at 400 kHz against the time the I2C bus needs to clock it; and the whole
// register dump against the fixed waits it must take. Also the wall time of each run.

#include <chrono>
#include <cstdio>
#include <memory>

#include "capview2/acquisition.h"
#include "capview2/register_dump.h"
#include "platform/clock/event_loop.h"
#include "sim/scenario.h"
#include "sim/sim_bus.h"

using namespace tavrin;
using namespace tavrin::capview2;

namespace {

constexpr char kScenario[] = R"(; 64 × 64 kernel class 7 behind the bridge
[bridge:main]
pid = 3
firmware = 1.6.1.0
hardware = 8
[controller:tp]
attach = main@0x82
protocol = 2.4.0
chip = 0x07,0x08
kernel_index = 8
channels_x = 64
channels_y = 64
[frames:signal]
device = tp
baseline = 1000
slope_x = 3
slope_y = 40
)";

double WallMs(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  VirtualEventLoop loop;
  sim::SimBus bus(loop.Time());
  std::string error;
  auto loaded = sim::LoadScenario(bus, kScenario, &error);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  CdcSettings settings;
  CdcSession session(bus, loop, settings, 0x3C5E, 3);
  if (!session.Connect(false)) return 1;
  auto analysis = std::make_unique<FrameAnalysis>();
  Acquisition acquisition(session, *analysis, settings, false);
  std::vector<int32_t> times;
  acquisition.onFrame = [&](int no, const FrameStatistics&) {
    times.push_back(analysis->Store().FrameTime);
    if (no >= 20) acquisition.Stop();
  };
  AcquisitionChoice choice;
  choice.sensingItem = 2;
  auto t0 = std::chrono::steady_clock::now();
  acquisition.Start(choice);
  const double wall = WallMs(t0);
  // The bus clocks 64 rows of three reports (29 + 29 + 6 values): header and value bytes,
  // two address bytes a report, nine bits a byte, at 400 kHz.
  int64_t bytes = 0;
  for (int y = 0; y < 64; ++y)
    for (int n : {29, 29, 6}) bytes += 4 + 2 * n + 2;
  const double busMs = double(bytes) * 9 / 400.0;
  double sum = 0;
  for (size_t i = 1; i < times.size(); ++i) sum += times[i];
  std::printf("capture 64 x 64 (16-bit, 400 kHz): frame %.1f ms on virtual time, I2C transfer %.1f ms, "
              "ratio %.3f; wall %.1f ms for %zu frames\n",
              sum / double(times.size() - 1), busMs, sum / double(times.size() - 1) / busMs, wall, times.size());

  // The register dump: three stages of 443 reads.
  AcquisitionChoice dumpChoice;
  dumpChoice.sensingItem = 2;
  const int64_t start = loop.MillisecondClock();
  t0 = std::chrono::steady_clock::now();
  const DumpResult r = RunRegisterDump(session, dumpChoice);
  const int64_t took = loop.MillisecondClock() - start;
  // Fixed waits: 5 (release) + 500 (test mode) + 3 × 10 (stage 1) + 5 + 500 (stage 2) + 8 + 10
  // + 2000 (stage 3) + the two start-up sequences' (15 + 5 + 200 + 2 × 600 + 5) and the stop
  // sequence's (500 + 8 + 5 + 5 + 500).
  const int64_t fixed = 5 + 500 + 30 + 5 + 500 + 8 + 10 + 2000 + 2 * (15 + 5 + 200 + 1200 + 5) + (500 + 8 + 5 + 5 + 500);
  std::printf("register dump (%s, 3 x %d reads): %lld ms on virtual time, fixed waits %lld ms, %.2f ms per read "
              "beyond them; wall %.1f ms\n",
              r.message.c_str(), RegistersPerStage(), static_cast<long long>(took), static_cast<long long>(fixed),
              double(took - fixed) / (3.0 * RegistersPerStage()), WallMs(t0));
  session.Disconnect();
  return 0;
}
