// The acquisition's own costs at the largest panel (127 × 127, 16-bit): the reader's decode of
// one streamed report, and the user-interface thread's work per frame outside the waits
// (taking the frame from the assembly, references, statistics, the record block).
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>

#include "capview2/analysis.h"
#include "capview2/frame_assembly.h"
#include "capview2/record_writer.h"

namespace {

using namespace tavrin::capview2;
constexpr int kSide = 127;
constexpr int kValuesPerReport = 29;  // 58 bytes of 16-bit values

std::array<uint8_t, 65> Report(int index) {
  std::array<uint8_t, 65> r{};
  r[0] = 3;
  r[1] = 0xA3;
  r[2] = 0xE6;
  r[3] = 60;
  r[4] = uint8_t(index / kSide);
  r[5] = uint8_t(index % kSide);
  for (int i = 0; i < 58; ++i) r[6 + size_t(i)] = uint8_t(i * 7 + index);
  return r;
}

// One streamed report placed (the reader's work per report).
void BM_ReaderDecodePerReport(benchmark::State& state) {
  FrameAssembly a;
  std::vector<std::array<uint8_t, 65>> reports;
  for (int i = 0; i < kSide * kSide; i += kValuesPerReport) reports.push_back(Report(i));
  size_t n = 0;
  a.Arm({kSide, kSide, 0xE6, true, false, 0});
  for (auto _ : state) {
    if (n == reports.size()) {
      n = 0;
      a.Arm({kSide, kSide, 0xE6, true, false, 0});
    }
    benchmark::DoNotOptimize(a.Place(reports[n++], 59));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ReaderDecodePerReport);

// Frame end on the user-interface thread: take, references, statistics, record block.
void BM_UiThreadPerFrame(benchmark::State& state) {
  FrameAssembly a;
  a.Arm({kSide, kSide, 0xE6, true, false, 0});
  for (int i = 0; i < kSide * kSide; i += kValuesPerReport) a.Place(Report(i), 59);
  auto analysis = std::make_unique<FrameAnalysis>();
  AcquisitionShape s;
  s.family = 11;
  s.sensingItem = 1;
  s.wide = true;
  s.x = s.y = kSide;
  analysis->StartStatistics(s, AnalysisSettings{});
  std::string block;
  int n = 0;
  for (auto _ : state) {
    a.TakeInto(analysis->Store(), 0);
    if (n == 0) analysis->TakeFirstFrameAsReference();
    analysis->UpdateReferences();
    const FrameStatistics st = analysis->ComputeFrameStatistics(OptionFunction::None);
    block.clear();
    AppendRecordBlock(&block, ++n, *analysis, st, OptionFunction::None);
    benchmark::DoNotOptimize(block.data());
  }
}
BENCHMARK(BM_UiThreadPerFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
