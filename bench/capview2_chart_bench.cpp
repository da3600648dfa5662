// CapView V2's charts at the largest panel (127 × 127), offscreen: the colour grid with and
// without value marks at 1024 × 1024, the 3-D surface, and one playback step (a 16-bit frame
// parsed from a record and drawn).
#include "platform/qtloop/c_numbers.h"
#include <benchmark/benchmark.h>

#include <QApplication>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "capview2/analysis.h"
#include "capview2/record_reader.h"
#include "capview2/record_writer.h"
#include "capview2/window/chart_panel.h"
#include "charts/colour_grid.h"
#include "charts/surface_view.h"

namespace {

using namespace tavrin;
constexpr int kSide = 127;

// Row by row from index 0, unlike the frame store, which starts at 1. A slope carries a raised
// spot of radius under 4 around (60, 60), and k changes just the small ripple. For k = 0 the
// centre is 3000 + 240 + 2400 + 900 + 600 % 11 = 6546, at index 60 + 60 * 127 = 7680.
std::vector<int32_t> Frame(int k) {
  std::vector<int32_t> v(size_t(kSide) * kSide);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const int dx = x - 60, dy = y - 60;
      v[size_t(x + y * kSide)] = 3000 + 4 * x + 40 * y + (dx * dx + dy * dy < 16 ? 900 : 0) + ((x * 7 + y * 3 + k) % 11);
    }
  return v;
}

// Building the frame and handing it over fall inside the timed loop, so they count in both
// variants; the difference between the two is the cost of the marks. Eight ripple patterns take
// turns, so successive repaints get changed data.
void Grid(benchmark::State& state, bool marks) {
  charts::ColourGrid g;
  g.SetArea(kSide, kSide);
  g.SetMarks(marks, 7);
  int k = 0;
  for (auto _ : state) {
    charts::GridSeries s;
    s.blocks.push_back({1, 1, kSide, kSide, Frame(k++ % 8)});
    g.SetSeries({std::move(s)});
    benchmark::DoNotOptimize(g.Render(QSize(1024, 1024)));
  }
}
void BM_GridWithMarks(benchmark::State& s) { Grid(s, true); }
void BM_GridWithoutMarks(benchmark::State& s) { Grid(s, false); }
BENCHMARK(BM_GridWithMarks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridWithoutMarks)->Unit(benchmark::kMillisecond);

void BM_Surface(benchmark::State& state) {
  charts::SurfaceView s;
  int k = 0;
  for (auto _ : state) {
    s.SetData(kSide, kSide, Frame(k++ % 8));
    benchmark::DoNotOptimize(s.Render(QSize(1024, 1024)));
  }
}
BENCHMARK(BM_Surface)->Unit(benchmark::kMillisecond);

// One step of play mode: the frame's block parsed from the record's lines and the grid drawn.
void BM_PlaybackStep(benchmark::State& state) {
  // The library may call this function several times while it settles the number of iterations.
  // Each call writes its own record and removes the folder at the end; the process id keeps
  // parallel runs apart.
  const auto folder = std::filesystem::temp_directory_path() / ("capview2-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  capview2::AcquisitionShape shape;
  shape.family = 11;
  shape.sensingItem = 2;
  shape.wide = true;
  shape.x = shape.y = kSide;
  auto analysis = std::make_unique<capview2::FrameAnalysis>();
  analysis->StartStatistics(shape, {});
  capview2::RecordWriter writer;
  std::tm t{};
  t.tm_year = 126;
  t.tm_mday = 1;
  (void)writer.Start(folder, t, {"bench", "All Node", "Normal", "CDC", 11, kSide, kSide, true});
  for (int f = 0; f < 16; ++f) {
    const auto v = Frame(f);
    // Converts from the zero-based row order of Frame to the store's indexes from 1: (1, 1) reads
    // element 0 and (127, 127) reads 126 + 126 * 127 = 16128, the last one.
    for (int y = 1; y <= kSide; ++y)
      for (int x = 1; x <= kSide; ++x) capview2::At(analysis->Store().NodeFrame, x, y) = v[size_t(x - 1 + (y - 1) * kSide)];
    analysis->Store().FrameTime = 8;
    // Frame 0 becomes the reference, so this has to come after the store is filled with it.
    if (f == 0) analysis->TakeFirstFrameAsReference();
    analysis->UpdateReferences();
    const auto s = analysis->ComputeFrameStatistics(capview2::OptionFunction::None);
    (void)writer.WriteRecordFrame(*analysis, s, capview2::OptionFunction::None);
  }
  // Ends the recording before the reader opens the file, so playback works on a finished record.
  writer.Stop();
  auto file = capview2::RecordFile::Open(writer.Files().front());
  capview2::ChartPanel panel(0xFFFFFF, 0xFF00FF);
  panel.resize(1024, 1024);
  capview2::ChartMode m;
  m.columns = m.rows = kSide;
  m.title = "All Node";
  panel.SetMode(m);
  panel.SetMarkSize(7);
  int k = 0;
  for (auto _ : state) {
    // Cycles through 1 to 16, the frames written above; a higher number would ask for one the
    // record does not hold.
    auto frame = file->Frame(1 + k++ % 16);
    panel.ShowRecordFrame(*frame, nullptr);
    // The panel is not shown, so the drawing is requested directly from its grid.
    benchmark::DoNotOptimize(panel.Grid()->Render(QSize(1024, 1024)));
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_PlaybackStep)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out instead of BENCHMARK_MAIN because the panel is a widget and needs a QApplication
// first. Qt gets its own count of 1, so the benchmark flags go to the library alone; Qt refers to
// that count, which must outlive app.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  tavrin::KeepPlainNumbers();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
