// The drawing canvas: time to draw one ten-finger report in each style (Google Benchmark), and
// (--latency) the delay from a report's arrival to its pixels being on the canvas image when
// reports arrive 1000 times a second for 10 s, with the backlog left at the end.
//   build/bin/draw_bench [--latency]

#include "platform/qtloop/c_numbers.h"
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "touchbench/drawing/draw_canvas.h"

namespace {

using namespace tavrin;

link::DeviceInfo Panel() {
  link::DeviceInfo d;
  d.protocol = {2, 0, 0};
  d.resolutionX = 4096;
  d.resolutionY = 4096;
  d.maxPoints = 10;
  return d;
}

// Ten fingers moving one step along diagonals; report k.
void Step(link::TouchState& s, int k) {
  s.previous = s.current;
  s.previousTouchCount = s.touchCount;
  s.touchCount = 10;
  for (int f = 0; f < 10; ++f) {
    auto& c = s.current[size_t(f)];
    c.down = 1;
    c.id = uint8_t(f);
    c.x = 200 + f * 350 + (k % 400) * 2;
    c.y = 200 + (k % 400) * 8;
  }
}

void DrawReport(benchmark::State& state) {
  drawing::DrawCanvas canvas;
  drawing::CanvasConfig c;
  c.width = 1920;
  c.height = 1080;
  c.style = drawing::DrawStyle(state.range(0));
  canvas.Configure(c);
  const link::DeviceInfo d = Panel();
  link::TouchState s;
  int k = 0;
  for (auto _ : state) {
    Step(s, k++);
    canvas.Draw(s, d);
  }
  state.SetLabel(state.range(0) == 0 ? "line" : state.range(0) == 1 ? "ball" : "regression");
}
BENCHMARK(DrawReport)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

int Latency() {
  drawing::DrawCanvas canvas;
  drawing::CanvasConfig c;
  c.width = 1920;
  c.height = 1080;
  canvas.Configure(c);
  const link::DeviceInfo d = Panel();
  using Clock = std::chrono::steady_clock;
  // The reader: a report "arrives" every millisecond; it is decoded into the state and drawn.
  const int reports = 10000;
  std::vector<double> delays;
  delays.reserve(reports);
  link::TouchState s;
  const auto start = Clock::now();
  int late = 0;
  for (int k = 0; k < reports; ++k) {
    const auto arrival = start + std::chrono::microseconds(1000LL * k);
    std::this_thread::sleep_until(arrival);
    const auto taken = Clock::now();
    if (taken - arrival > std::chrono::milliseconds(1)) ++late;  // a report waiting for the one before
    Step(s, k);
    canvas.Draw(s, d);
    delays.push_back(std::chrono::duration<double, std::micro>(Clock::now() - arrival).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(delays.begin(), delays.end());
  std::printf("%d ten-finger reports at 1000/s in %.2f s: arrival to pixels p50 %.0f us, p99 %.0f us, max %.0f us; "
              "%d reports found the one before still drawing\n",
              reports, seconds, delays[delays.size() / 2], delays[delays.size() * 99 / 100], delays.back(), late);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  QGuiApplication app(qtArgc, argv);
  tavrin::KeepPlainNumbers();
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--latency") == 0) return Latency();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
