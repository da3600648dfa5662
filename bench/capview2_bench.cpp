// The capacitance viewer's per-frame work at the largest panel (127 × 127): references,
// statistics and SNR; one record block; opening a 1000-frame record; parsing one frame.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "capview2/analysis.h"
#include "capview2/record_reader.h"
#include "capview2/record_writer.h"

namespace {

using namespace tavrin::capview2;
constexpr int kSide = 127;

AcquisitionShape Largest(bool self = false) {
  AcquisitionShape s;
  s.family = self ? 10 : 3;
  s.sensingItem = 2;
  s.selfPass = self;
  s.wide = true;
  s.x = kSide;
  s.y = kSide;
  return s;
}

// Store indexes start at 1. The pattern depends only on position and f, so runs are repeatable.
// From frame 101 on, column 60 drops by 80: at x = 60, y = 1, f = 101 the sum 1860 + 17 + 1313 =
// 3190 leaves 0 modulo 29, giving 1000 + 0 - 80 = 920.
void FillFrame(FrameAnalysis& a, int f) {
  FrameStore& st = a.Store();
  for (int x = 1; x <= kSide; ++x)
    for (int y = 1; y <= kSide; ++y)
      At(st.NodeFrame, x, y) = 1000 + (x * 31 + y * 17 + f * 13) % 29 - (f > 100 && x == 60 ? 80 : 0);
  for (int i = 1; i <= kSide; ++i) {
    st.SelfLineX[i] = 2000 + (i + f) % 7;
    st.SelfLineY[i] = 2100 + (i * 3 + f) % 5;
  }
  st.FrameTime = 16;
}

// Once the SNR store is full: the dearest frame.
void BM_ReferencesStatisticsSnr(benchmark::State& state) {
  auto a = std::make_unique<FrameAnalysis>();
  a->StartStatistics(Largest(state.range(0) != 0), {});
  int f = 0;
  // Untimed warm-up: frames 0 to 100 are without the drop in column 60 and 101 to 199 have it. The
  // timed loop goes on from f = 200, so its frames have the drop too.
  for (; f < 200; ++f) {
    FillFrame(*a, f);
    a->UpdateReferences();
    a->ComputeFrameStatistics(OptionFunction::None);
  }
  for (auto _ : state) {
    // Filling the store is the bench's own work and is kept out of the measured time.
    state.PauseTiming();
    FillFrame(*a, f++);
    state.ResumeTiming();
    a->UpdateReferences();
    benchmark::DoNotOptimize(a->ComputeFrameStatistics(OptionFunction::Signal));
  }
  state.counters["snr_dB"] = a->Snr(SnrKind::Mutual);
}
// Argument 0 measures the shape without the self pass, argument 1 the one with it.
BENCHMARK(BM_ReferencesStatisticsSnr)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_RecordBlock(benchmark::State& state) {
  auto a = std::make_unique<FrameAnalysis>();
  a->StartStatistics(Largest(true), {});
  FillFrame(*a, 1);
  a->UpdateReferences();
  const FrameStatistics s = a->ComputeFrameStatistics(OptionFunction::None);
  std::string block;
  for (auto _ : state) {
    // AppendRecordBlock adds to the string, so without this the block would grow with each pass
    // and the bytes counter would cover them all. Clearing keeps the capacity, so later passes can
    // reuse the memory.
    block.clear();
    AppendRecordBlock(&block, 5, *a, s, OptionFunction::None);
    benchmark::DoNotOptimize(block.data());
  }
  state.counters["bytes"] = double(block.size());
}
BENCHMARK(BM_RecordBlock)->Unit(benchmark::kMicrosecond);

// A 1000-frame 127 × 127 record, written once through the recorder.
const std::filesystem::path& LargeRecord() {
  // The static initialiser runs once per process, on the first call; both record benchmarks share
  // the result and call for it before their timed loops.
  static const std::filesystem::path path = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("cdc-bench-" + std::to_string(getpid()));
    auto a = std::make_unique<FrameAnalysis>();
    a->StartStatistics(Largest(), {});
    RecordWriter w;
    std::tm t{};
    t.tm_year = 126;
    t.tm_mday = 1;
    RecordHeader h{"bench", "All Node: Y Driven", "Normal", "CDC", 3, kSide, kSide, true};
    // Start and WriteRecordFrame return something that tests true on failure. Aborting keeps the
    // benchmarks from measuring an incomplete record.
    if (w.Start(dir, t, h)) std::abort();
    for (int f = 0; f < 1000; ++f) {
      FillFrame(*a, f);
      a->UpdateReferences();
      const auto s = a->ComputeFrameStatistics(OptionFunction::None);
      if (w.WriteRecordFrame(*a, s, OptionFunction::None)) std::abort();
    }
    const auto first = w.Files().front();
    w.Stop();
    // atexit takes a plain function, so the lambda cannot capture dir and builds the same path
    // again from the process id.
    std::atexit([] { std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                                 ("cdc-bench-" + std::to_string(getpid()))); });
    return first;
  }();
  return path;
}

// This is the process's high-water mark, in kilobytes on Linux. It does not fall when memory is
// freed, so writing the record and earlier benchmarks count in it too.
long PeakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_OpenThousandFrameRecord(benchmark::State& state) {
  const auto& path = LargeRecord();
  size_t held = 0, bytes = 0;
  int frames = 0;
  for (auto _ : state) {
    auto file = RecordFile::Open(path);
    if (!file) state.SkipWithError("did not open");
    held = file->MemoryBytes();
    bytes = file->Bytes();
    frames = file->FrameCount();
  }
  state.counters["file_MB"] = double(bytes) / 1e6;
  state.counters["held_MB"] = double(held) / 1e6;
  state.counters["held_per_byte"] = double(held) / double(bytes);
  state.counters["frames"] = frames;
  state.counters["peak_rss_MB"] = double(PeakRssKb()) / 1e3;
}
BENCHMARK(BM_OpenThousandFrameRecord)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ParseFrame(benchmark::State& state) {
  auto file = RecordFile::Open(LargeRecord());
  int k = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(file->Frame(k));
    // Frames are numbered from 1: after 999 comes 1000, and 1000 % 1000 + 1 leads back to 1.
    k = k % 1000 + 1;
  }
}
BENCHMARK(BM_ParseFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
