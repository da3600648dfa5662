// TouchBench's own viewer: the refresh step's cost per answer (store + next request, the
// sample delay taken on virtual time so only the work counts), the longest a refresh held the
// reader, and one repaint of a 128 × 128 grid with value marks at 1024 × 1024.
#include "platform/qtloop/c_numbers.h"
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "charts/colour_grid.h"
#include "link/session.h"
#include "platform/fs/atomic_file.h"
#include "settings/live_settings.h"
#include "sim/scenario.h"
#include "sim/sim_bus.h"
#include "touchbench/capview1/cdc1.h"

using namespace tavrin;

namespace {

// Sits in session.capView, so a refresh reaches the engine through this wrapper and can be timed.
// It holds references, so the link and the engine must outlive it.
struct Refresher final : link::ReportDecoders {
  Refresher(link::HidLink& l, capview1::Engine& e) : link(l), engine(e) {}
  void RefreshCapView() override {
    const auto t0 = std::chrono::steady_clock::now();
    // Two clocks run side by side: t0 is real time and measures the work, v0 is the link's clock
    // and measures the waits. A 300 ms virtual pause inside Refresh adds 300 here but next to
    // nothing to the microseconds.
    const int64_t v0 = link.MillisecondClock();
    engine.Refresh(link.Input());
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    total += us;
    longestVirtualMs = std::max(longestVirtualMs, link.MillisecondClock() - v0);
    ++calls;
  }
  link::HidLink& link;
  capview1::Engine& engine;
  double total = 0;
  int64_t longestVirtualMs = 0;
  int calls = 0;
};

}  // namespace

int main(int, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  tavrin::KeepPlainNumbers();
  VirtualEventLoop loop;
  sim::SimBus bus(loop.Time());
  auto file = sim::ResolveScenario("usb-v1-40x");
  std::string error;
  auto loaded = sim::LoadScenario(bus, file ? ReadWholeFile(*file).value_or("") : "", &error);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  settings::DefaultLiveSettings settings;
  link::RecordingSink sink;
  link::LinkSession session(bus, loop, sink, settings, link::OverrideSettings{}, true, "pace");
  if (session.Connect() != link::LinkSession::Outcome::Connected) return 1;
  const auto info = session.Info().Snapshot();
  capview1::Engine engine(session.Link(), info.channelsX, info.channelsY);
  Refresher r(session.Link(), engine);
  // r is declared after session and so is destroyed first; the pointer is therefore cleared before
  // Disconnect.
  session.capView = &r;
  bool stopped = false;
  engine.onStopped = [&] { stopped = true; };
  // The run ends through a chain: from frame 200 on StopPressed is called, the engine answers
  // through onStopped, and the flag lets PumpUntil return before its limit of ten virtual minutes.
  engine.onFrame = [&] {
    if (engine.Frames() >= 200) engine.StopPressed();
  };
  engine.EnterTestMode();
  session.Flags().CapViewActive = true;
  engine.Show(5);
  capview1::Choice c;
  c.method = capview1::kYDriven;
  c.sampleDelayMs = 10;
  engine.Start(c);
  loop.PumpUntil([&] { return stopped; }, 600000);
  session.Flags().CapViewActive = false;
  session.capView = nullptr;
  session.Disconnect();
  std::printf("refresh: %d answers of 200 frames (40 x 25), %.2f us each on average (decode, store, next request); "
              "the longest refresh held the reader %lld ms of virtual time (a frame restart: its 300 ms pause and the sample delay)\n",
              r.calls, r.total / std::max(1, r.calls), static_cast<long long>(r.longestVirtualMs));

  charts::ColourGrid g;
  g.SetArea(128, 128);
  g.SetMarks(true, 7);
  charts::GridSeries s;
  s.table.assign(257, 0);
  const auto p = capview1::Palette(0xFFFFFF, 0xFF00FF);
  // The copy checks no bounds, so the palette may hold at most 257 entries; places it does not
  // fill stay 0.
  std::copy(p.begin(), p.end(), s.table.begin());
  s.blocks.push_back({1, 1, 128, 128, std::vector<int32_t>(128 * 128)});
  // Values wrap after 250, and as a row is 128 wide the rows start differently: cell 128 holds
  // 128, cell 256 holds 5.
  for (size_t i = 0; i < s.blocks[0].values.size(); ++i) s.blocks[0].values[i] = int32_t(i % 251);
  const int n = 50;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    // The series is copied on each pass, so the average covers that copy and SetSeries as well as
    // Render.
    g.SetSeries({s});
    (void)g.Render(QSize(1024, 1024));
  }
  std::printf("grid repaint 128 x 128 with marks at 1024 x 1024: %.2f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / n);
  return 0;
}
