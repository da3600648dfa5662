// Touch decoding plus the console line, per layout: reports per second on one core. The
// headline is a ten-finger protocol-3 report with every contact moving (so every report prints).

#include <benchmark/benchmark.h>

#include "link/touch_decoder.h"
#include "sim/sim_bus.h"
#include "sim/touch_generator.h"

namespace {

using namespace tavrin;

// The member order is the order of construction: the bus needs the loop's time, the link needs
// bus, loop and sink, and the decoder refers to everything above it. The constructor body then
// fills in the flags and device information before the first report is decoded.
struct Rig {
  VirtualEventLoop loop;
  sim::SimBus bus{loop.Time()};
  link::RecordingSink sink;
  link::HidLink hid{bus, loop, sink, {}};
  link::DeviceInfoStore info{loop.Time()};
  link::ConsumerFlags flags;
  link::ReceiveSwitches switches;
  link::TouchDecoder decoder{hid, info, flags, switches, false};
  Rig(std::array<uint8_t, 3> protocol) {
    flags.PrintAnswers = true;
    info.Update([&](link::DeviceInfo& d) {
      d.protocol = protocol;
      d.maxPoints = 10;
      d.resolutionX = d.resolutionY = 4096;
    });
  }
};

// Two reports a few units apart, so every report changes every contact.
std::array<link::Report, 2> Reports(sim::TouchLayout layout, int fingers) {
  // With these steps the first contact coordinates passed in are 300, 2000 and then 307, 2005.
  sim::Gesture g;
  g.layout = layout;
  g.fingers = fingers;
  g.spacing = 350;
  std::array<link::Report, 2> out{};
  for (int i = 0; i < 2; ++i) {
    auto r = sim::TouchReport(g, 300 + 7 * i, 2000 + 5 * i, true);
    std::copy(r.begin(), r.end(), out[size_t(i)].begin());
  }
  return out;
}

// Measures one layout. A protocol answer is decoded and formatted in one call, while a USB or raw
// bridge report takes DecodeTouch followed by PrintTouch.
void Run(benchmark::State& state, sim::TouchLayout layout, std::array<uint8_t, 3> protocol,
         bool answer, bool bridgeLayout) {
  Rig rig(protocol);
  const auto reports = Reports(layout, int(state.range(0)));
  size_t i = 0, chars = 0;
  for (auto _ : state) {
    // The low bit of the counter alternates the two reports, so each differs from the one before
    // it.
    const link::Report& r = reports[i++ & 1];
    if (answer) {
      chars += rig.decoder.DecodeTpAnswer(r)->text.size();
    } else {
      rig.decoder.DecodeTouch(r, bridgeLayout);
      chars += rig.decoder.PrintTouch().text.size();
    }
  }
  // The summed text lengths keep the compiler from dropping the formatting.
  benchmark::DoNotOptimize(chars);
  // One item is one report, which makes the printed rate reports per second.
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_Protocol3(benchmark::State& s) { Run(s, sim::TouchLayout::Protocol3, {3, 2, 0}, true, false); }
void BM_Protocol2(benchmark::State& s) { Run(s, sim::TouchLayout::Protocol2, {2, 8, 2}, true, false); }
void BM_Protocol1(benchmark::State& s) { Run(s, sim::TouchLayout::Protocol1, {1, 0, 0}, true, false); }
void BM_Usb(benchmark::State& s) { Run(s, sim::TouchLayout::Usb, {2, 8, 2}, false, false); }
void BM_BridgeRaw(benchmark::State& s) { Run(s, sim::TouchLayout::BridgeRaw, {1, 0, 0}, false, true); }

// The argument is the number of fingers in each report.
BENCHMARK(BM_Protocol3)->Arg(10)->Arg(2);
BENCHMARK(BM_Protocol2)->Arg(10);
BENCHMARK(BM_Protocol1)->Arg(2);
BENCHMARK(BM_Usb)->Arg(10);
BENCHMARK(BM_BridgeRaw)->Arg(10);

}  // namespace

BENCHMARK_MAIN();
