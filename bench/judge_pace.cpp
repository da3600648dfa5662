// What tavrin judge adds to the time its frames take: on real time, the same number of frames of
// the raw mutual item taken by the plain acquisition (as cdc capture takes them) and by the judge
// (open and noise over those frames), alternately, for the largest USB panel (usb-128, 127 × 127
// 16-bit) and a bridge panel (bridge-capture, 20 × 14). Prints the medians and the overhead.
//   judge_pace [frames] [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "capview2/acquisition.h"
#include "capview2/judge.h"
#include "platform/clock/event_loop.h"
#include "platform/fs/atomic_file.h"
#include "sim/scenario.h"
#include "sim/sim_bus.h"

using namespace tavrin;
using namespace tavrin::capview2;

namespace {

// Takes a copy, so the caller's order stays. An even count gives the upper of the two middle
// values (index 2 of four), and an empty vector is not allowed; main runs at least one round.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A connected session on its own simulated bus, shared by all rounds of a scenario. The member
// order matters: bus is built from loop, and session, which refers to bus, loop and settings, is
// declared last so that it is destroyed first.
struct Rig {
  explicit Rig(const std::string& scenario) : bus(loop.Time()) {
    std::string error;
    const auto file = sim::ResolveScenario(scenario);
    loaded = sim::LoadScenario(bus, file ? ReadWholeFile(*file).value_or("") : "", &error);
    if (!loaded) {
      std::fprintf(stderr, "%s: %s\n", scenario.c_str(), error.c_str());
      std::exit(1);
    }
    session = std::make_unique<CdcSession>(bus, loop, settings, 0x3C5E, 3);
    bool usb = true;
    // When no device is reported present, the connection is tried with usb false, which is how the
    // bridge panel is reached.
    if (!session->DevicePresent(usb)) usb = false;
    if (!session->Connect(usb)) {
      std::fprintf(stderr, "%s: no connection\n", scenario.c_str());
      std::exit(1);
    }
  }
  PlainEventLoop loop;
  sim::SimBus bus;
  std::optional<sim::LoadedScenario> loaded;
  CdcSettings settings;
  std::unique_ptr<CdcSession> session;
};

// Times Start alone, which returns only when the frame loop has ended; building the list and the
// analysis stays outside the clock.
double PlainMs(Rig& rig, int frames) {
  const DataTypeList list = BuildDataTypeList(rig.session->Info(), rig.session->Capabilities(), false);
  auto analysis = std::make_unique<FrameAnalysis>();
  Acquisition a(*rig.session, *analysis, rig.settings, false);
  AcquisitionChoice c;
  c.sensingItem = RawItemFor(list);
  c.sensingText = list.items[size_t(c.sensingItem)];
  // Frame numbers begin at 1, so with 20 frames the twentieth callback stops the loop from inside
  // Start.
  a.onFrame = [&](int n, const FrameStatistics&) {
    if (n >= frames) a.Stop();
  };
  const auto t0 = std::chrono::steady_clock::now();
  a.Start(c);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Gives open and noise the same frame count as the plain run. Whether the tests pass is not looked
// at, only that both ran: with one missing, the time would not be comparable, so the bench exits.
double JudgeMs(Rig& rig, int frames) {
  JudgeLimits limits;
  limits.open = JudgeLimits::Open{};
  limits.open->frames = frames;
  limits.open->min = 0;
  limits.open->uniformityMin = 1;
  limits.noise = JudgeLimits::Noise{};
  limits.noise->frames = frames;
  limits.noise->maxPp = 1000;
  limits.noise->maxStddev = 1000;
  const auto t0 = std::chrono::steady_clock::now();
  const JudgeOutcome o = RunJudge(*rig.session, rig.settings, limits, false, {});
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (o.tests.size() != 2) {
    std::fprintf(stderr, "the judge ran %zu tests (%s)\n", o.tests.size(), o.message.c_str());
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, which the lower bound turns into 2 frames.
  const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  for (const char* scenario : {"usb-128", "bridge-capture"}) {
    Rig rig(scenario);
    std::vector<double> plain, judged;
    for (int r = 0; r < rounds; ++r) {
      // Taking turns spreads a slow drift in the machine's load over both series.
      plain.push_back(PlainMs(rig, frames));
      judged.push_back(JudgeMs(rig, frames));
    }
    const double p = Median(plain), j = Median(judged);
    // Medians of 400 ms and 410 ms print as +2.5 %.
    std::printf("%-15s %d frames: acquisition %.1f ms, judge %.1f ms (medians of %d), the judge adds %+.1f %%\n",
                scenario, frames, p, j, rounds, (j / p - 1) * 100);
  }
  return 0;
}
