/*
 * Turns the node and self-line values of each captured frame into references, per-node extremes,
 * summary statistics and a signal-to-noise figure. StartStatistics seeds the frame store, counters
 * and accumulators from the shape, and the per-frame methods build on that state. UpdateReferences
 * averages the background and folds the per-node extremes; ComputeFrameStatistics then reads the
 * same store, so it sees the current frame in those results when called second. SNR collection
 * runs inside ComputeFrameStatistics, first gathering noise frames and then signal frames, and
 * Labels words its state for display.
 */
#include "capview2/analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

namespace tavrin::capview2 {

namespace {

// Noise and signal use the same frame count, so their sums can be subtracted directly and their
// scaled variances compared without further weighting.
constexpr int kSnrFrames = 100;
// One snapshot for the SNR: every matrix position, then the X and the Y self line.
constexpr size_t kSelfXOffset = size_t(kMatrixSide) * kMatrixSide;
constexpr size_t kSelfYOffset = kSelfXOffset + kMatrixSide;
constexpr size_t kSnapshot = kSelfYOffset + kMatrixSide;

// Output longer than 95 characters is cut, not overrun. The arguments go through C varargs, so
// each must match its conversion: a double for %f, an int for %d.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

// Callers pass n + 1 as denominator, so it is at least 1. The quotient is a weighted average of
// int32 values and therefore fits the narrowing cast.
int32_t Truncated(int64_t numerator, int64_t denominator) {
  return int32_t(numerator / denominator);  // C++ division truncates toward zero
}

}  // namespace

// The running maximum starts low and the running minimum high, so the first folded frame replaces
// both. Signed 16-bit data, for example, starts its maximum at -32768 and its minimum at 32767.
InitialValues InitialValuesFor(const AcquisitionShape& s) {
  if (s.Family13Range()) {
    if (s.wide) return s.signedData ? InitialValues{32767, -32768, 32767, -32768}
                                    : InitialValues{65535, 0, 65535, 0};
    return s.signedData ? InitialValues{127, -128, 127, -128} : InitialValues{255, 0, 255, 0};
  }
  const bool normal = s.dataFormatItem == 0;
  // Order matters from here: a wide shape takes this row whatever its family, and families 2 and 6
  // take it when narrow only with data format item 0.
  if (s.wide || ((s.family == 2 || s.family == 6) && normal)) return {1024, 0, 16384, 0};
  if (s.family == 4 && normal) return {512, 0, 16384, 0};
  return {128, 0, 16384, 128};
}

std::array<std::string, 7> StatisticsLabels(const FrameStatistics& s) {
  return {Format("Maximum:%0.0f", s.maximum),
          Format("Minimum:%0.0f", s.minimum),
          Format("Max-Min:%0.0f", s.maxMinusMin),
          Format("Max/Min:%.1f", s.maxOverMin),
          Format("Average:%.1f", s.average),
          Format("Standard Deviation:%.1f", s.standardDeviation),
          Format("Uniformity:%.1f%%", s.uniformity)};
}

// The SNR frames. Noise frames are only ever summed, so only their sums are kept; the touched
// frames are a ring of the last 100 whose sums are kept up to date as frames enter and leave.
// Sums of values and of squares give each position's mean and population deviation exactly,
// so the result equals the two-pass form without touching 200 frames per frame.
struct FrameAnalysis::SnrStore {
  // Frames lie one after another, so slot s begins at s * kSnapshot. The squares are 128 bits wide
  // because a hundred squared int32 values can exceed 64 bits.
  std::vector<int32_t> signalSlots = std::vector<int32_t>(kSnapshot * kSnrFrames);
  std::vector<int64_t> noiseSum = std::vector<int64_t>(kSnapshot);
  std::vector<__int128> noiseSquares = std::vector<__int128>(kSnapshot);
  std::vector<int64_t> signalSum = std::vector<int64_t>(kSnapshot);
  std::vector<__int128> signalSquares = std::vector<__int128>(kSnapshot);
  std::vector<int32_t> frame = std::vector<int32_t>(kSnapshot);

  // Slots and sums must be cleared together. PutSignal subtracts whatever a slot holds, so a stale
  // slot beside a zeroed sum would remove values that were never added.
  void ClearSignal() {
    std::fill(signalSlots.begin(), signalSlots.end(), 0);
    std::fill(signalSum.begin(), signalSum.end(), 0);
    std::fill(signalSquares.begin(), signalSquares.end(), 0);
  }
  void ClearAll() {
    ClearSignal();
    std::fill(noiseSum.begin(), noiseSum.end(), 0);
    std::fill(noiseSquares.begin(), noiseSquares.end(), 0);
  }
  void Capture(const FrameStore& f) {
    std::copy(f.NodeFrame.begin(), f.NodeFrame.end(), frame.begin());
    std::copy(f.SelfLineX.begin(), f.SelfLineX.end(), frame.begin() + kSelfXOffset);
    std::copy(f.SelfLineY.begin(), f.SelfLineY.end(), frame.begin() + kSelfYOffset);
  }
  void AddNoise() {
    for (size_t i = 0; i < kSnapshot; ++i) {
      const int64_t v = frame[i];
      noiseSum[i] += v;
      noiseSquares[i] += __int128(v) * v;
    }
  }
  // Replaces one ring entry: the old value leaves both sums as the new one enters. During the
  // first round the old values are the zeros left by ClearSignal, so nothing is taken away.
  void PutSignal(int slot) {
    int32_t* s = &signalSlots[size_t(slot) * kSnapshot];
    for (size_t i = 0; i < kSnapshot; ++i) {
      const int64_t old = s[i], v = frame[i];
      signalSum[i] += v - old;
      signalSquares[i] += __int128(v) * v - __int128(old) * old;
      s[i] = frame[i];
    }
  }
  // Largest (signal / noise)² over the positions [begin, begin + count) with the given stride,
  // or a negative value when no position has both a signal and a noise.
  double BestRatioSquared(size_t first, int count, size_t stride) const {
    double best = -1;
    for (int k = 0; k < count; ++k) {
      const size_t i = first + size_t(k) * stride;
      // The difference of the two means, cut to a whole number; a position whose means differ by
      // less than 1 counts as having no signal.
      const int64_t signal = std::llabs(signalSum[i] - noiseSum[i]) / kSnrFrames;  // truncated
      if (signal == 0) continue;
      // 100² · variance, exact.
      const __int128 vs = signalSquares[i] * kSnrFrames - __int128(signalSum[i]) * signalSum[i];
      const __int128 vn = noiseSquares[i] * kSnrFrames - __int128(noiseSum[i]) * noiseSum[i];
      // The noisier of the two phases sets the noise. A position that stayed constant in both has
      // zero variance and is skipped, which also avoids dividing by zero.
      const __int128 v = std::max(vs, vn);
      if (v <= 0) continue;
      // v carries a factor of 100², so the signal is scaled by 100 before squaring. With a mean
      // difference of 50 and a variance of 25, 5000² / 250000 gives 100, which becomes 20 dB.
      const double scaledSignal = double(signal) * kSnrFrames;
      best = std::max(best, scaledSignal * scaledSignal / double(v));
    }
    return best;
  }
};

FrameAnalysis::FrameAnalysis()
    : store_(std::make_unique<FrameStore>()),
      bgAccumulator_(std::make_unique<Matrix>()),
      deltaAccumulator_(std::make_unique<Matrix>()),
      snrStore_(std::make_unique<SnrStore>()) {}

// Defined here because unique_ptr needs the complete SnrStore type to delete it, and that type is
// defined in this source.
FrameAnalysis::~FrameAnalysis() = default;

// Each pair starts inverted, so the first value taken becomes both its maximum and its minimum. A
// pair that takes no value keeps these limits.
void FrameAnalysis::ResetExtremes() {
  for (auto& p : extremes_) p = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
}

void FrameAnalysis::StartStatistics(const AcquisitionShape& shape, const AnalysisSettings& settings) {
  shape_ = shape;
  settings_ = settings;
  // A background of no frames has no average to become the reference.
  settings_.bgCount = std::max(settings_.bgCount, 1);
  const InitialValues iv = InitialValuesFor(shape);
  FrameStore& f = *store_;
  f.NodeFrame.fill(iv.current);
  f.MaxFrame.fill(iv.maximum);
  f.MinFrame.fill(iv.minimum);
  f.RefFrame.fill(iv.reference);
  // The accumulators' fill value never reaches an average: the first frame is weighted with n = 0,
  // which drops the old content.
  bgAccumulator_->fill(iv.maximum);
  deltaAccumulator_->fill(iv.maximum);

  const bool range = shape.Family13Range();
  const int32_t lowest = range && shape.signedData ? iv.maximum : 0;
  if (shape.sensingItem == 0) {
    for (Line* l : {&f.SelfLineX, &f.SelfLineY}) l->fill(128);
    for (Line* l : {&f.selfMaxX, &f.selfMaxY}) l->fill(0);
    for (Line* l : {&f.selfMinX, &f.selfMinY, &f.secondX, &f.secondY}) l->fill(16384);
  } else {
    for (Line* l : {&f.SelfLineX, &f.SelfLineY}) l->fill(range ? iv.current : 128);
    for (Line* l : {&f.selfMaxX, &f.selfMaxY}) l->fill(range ? iv.maximum : 0);
    for (Line* l : {&f.selfMinX, &f.selfMinY}) l->fill(range ? iv.minimum : 16384);
  }
  // The self references start at the bottom of the signed range for signed data in the family 13
  // range, otherwise at 0.
  for (Line* l : {&f.selfRefX, &f.selfRefY, &bgSelfX_, &bgSelfY_}) l->fill(lowest);
  f.FrameTime = 0;

  bgCount_ = 0;
  deltaCount_ = 0;
  ResetExtremes();
  // Reset requests still pending from an earlier run are dropped here, since everything they would
  // clear is being reset anyway.
  extremesResetRequested_ = false;

  snrStore_->ClearAll();
  noiseCount_ = 0;
  signalIndex_ = 0;
  signalReady_ = false;
  snrResetRequested_ = false;
  snr_ = {0, 0, 0};
  snrMenu_ = SnrKind::Mutual;
  collectingSignal_ = false;
}

// Gives the node reference a usable value before the background average is ready; UpdateReferences
// overwrites it once that average completes. The area reaches at least row y + 1, so the keys are
// covered, while the self-line references stay untouched.
void FrameAnalysis::TakeFirstFrameAsReference() {
  FrameStore& f = *store_;
  const int ax = shape_.AreaX(), ay = std::max(shape_.AreaY(), shape_.y + 1);
  for (int x = 1; x <= ax; ++x)
    for (int y = 1; y <= ay; ++y) At(f.RefFrame, x, y) = At(f.NodeFrame, x, y);
}

// Folds the raw frame straight into the extremes, without the touch test and averaging that
// UpdateReferences applies.
void FrameAnalysis::FoldNodeExtremes() {
  FrameStore& f = *store_;
  const int ax = shape_.AreaX(), ay = shape_.AreaY();
  for (int x = 1; x <= ax; ++x)
    for (int y = 1; y <= ay; ++y) {
      const int32_t v = At(f.NodeFrame, x, y);
      At(f.MaxFrame, x, y) = std::max(At(f.MaxFrame, x, y), v);
      At(f.MinFrame, x, y) = std::min(At(f.MinFrame, x, y), v);
    }
}

void FrameAnalysis::UpdateReferences() {
  FrameStore& f = *store_;
  Matrix& bg = *bgAccumulator_;
  Matrix& delta = *deltaAccumulator_;
  // References run over the key row too.
  const int ax = shape_.AreaX(), ay = std::max(shape_.AreaY(), shape_.y + 1);

  // The background is a running average, truncated at each step: 10, 11, 12 gives 10, then 21 / 2
  // = 10, then 32 / 3 = 10. The reference changes only when bgCount frames are in, and the average
  // then stays frozen until the next StartStatistics.
  if (bgCount_ < settings_.bgCount) {
    const int64_t n = bgCount_;
    for (int x = 1; x <= ax; ++x)
      for (int y = 1; y <= ay; ++y)
        At(bg, x, y) = Truncated(int64_t(At(bg, x, y)) * n + At(f.NodeFrame, x, y), n + 1);
    if (shape_.selfPass) {
      for (int x = 1; x <= shape_.x; ++x) bgSelfX_[x] = Truncated(int64_t(bgSelfX_[x]) * n + f.SelfLineX[x], n + 1);
      // Row y + 1 holds the key position; the second condition keeps the index inside the line
      // when the panel fills it.
      for (int y = 1; y <= shape_.y + 1 && y < kMatrixSide; ++y)
        bgSelfY_[y] = Truncated(int64_t(bgSelfY_[y]) * n + f.SelfLineY[y], n + 1);
    }
    ++bgCount_;
    if (bgCount_ == settings_.bgCount) {
      f.RefFrame = bg;
      f.selfRefX = bgSelfX_;
      f.selfRefY = bgSelfY_;
      ++bgCount_;
    }
  }

  // A touch is a node that falls below its reference by more than the threshold. A rise does not
  // count, and one such node is enough for the whole frame.
  bool touched = false;
  for (int x = 1; x <= ax && !touched; ++x)
    for (int y = 1; y <= ay; ++y)
      if (int64_t(At(f.RefFrame, x, y)) - At(f.NodeFrame, x, y) > settings_.deltaThreshold) {
        touched = true;
        break;
      }

  if (touched) {
    // A touched frame goes into the extremes unaveraged, so a short touch keeps its full depth.
    // Resetting the count discards the partly built average, which keeps frames from before and
    // after the touch from mixing.
    deltaCount_ = 0;
    for (int x = 1; x <= ax; ++x)
      for (int y = 1; y <= ay; ++y) {
        const int32_t v = At(f.NodeFrame, x, y);
        At(f.MaxFrame, x, y) = std::max(At(f.MaxFrame, x, y), v);
        At(f.MinFrame, x, y) = std::min(At(f.MinFrame, x, y), v);
      }
  } else {
    const int64_t n = deltaCount_;
    for (int x = 1; x <= ax; ++x)
      for (int y = 1; y <= ay; ++y)
        At(delta, x, y) = Truncated(n * At(delta, x, y) + At(f.NodeFrame, x, y), n + 1);
    // Untouched frames reach the extremes only as an average, which damps single-frame noise. With
    // a count of 4, the fourth frame folds the average and the next one starts afresh; a count of
    // 1 folds each frame.
    if (++deltaCount_ >= settings_.deltaAverageCount) {
      deltaCount_ = 0;
      for (int x = 1; x <= ax; ++x)
        for (int y = 1; y <= ay; ++y) {
          const int32_t v = At(delta, x, y);
          At(f.MaxFrame, x, y) = std::max(At(f.MaxFrame, x, y), v);
          At(f.MinFrame, x, y) = std::min(At(f.MinFrame, x, y), v);
        }
    }
  }

  if (shape_.selfPass) {
    for (int x = 1; x <= shape_.x; ++x) {
      f.selfMaxX[x] = std::max(f.selfMaxX[x], f.SelfLineX[x]);
      f.selfMinX[x] = std::min(f.selfMinX[x], f.SelfLineX[x]);
    }
    for (int y = 1; y <= shape_.y; ++y) {
      f.selfMaxY[y] = std::max(f.selfMaxY[y], f.SelfLineY[y]);
      f.selfMinY[y] = std::min(f.selfMinY[y], f.SelfLineY[y]);
    }
  }
}

// Pairs come in three groups of six: nodes from 0, the self X line from 6, the self Y line from
// 12. Within a group, slot 0 mirrors the chosen option and slots 1 to 5 hold current value,
// signal, delta, maximum and minimum.
void FrameAnalysis::RunningExtremes(OptionFunction option) {
  if (extremesResetRequested_) {
    ResetExtremes();
    extremesResetRequested_ = false;
  }
  const FrameStore& f = *store_;
  // Until the background is complete there is no averaged reference, so only the current-value
  // pairs are fed.
  const bool after = bgCount_ >= settings_.bgCount;
  auto take = [this](int pair, int64_t value) {
    const int32_t v = int32_t(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
    extremes_[pair].max = std::max(extremes_[pair].max, v);
    extremes_[pair].min = std::min(extremes_[pair].min, v);
  };
  const int ax = shape_.AreaX(), ay = shape_.AreaY();
  for (int x = 1; x <= ax; ++x)
    for (int y = 1; y <= ay; ++y) {
      take(1, At(f.NodeFrame, x, y));
      if (after) {
        // Node signal is reference minus value, whereas the self lines below use value minus
        // reference. The subtraction is done in 64 bits and clamped by take, so it cannot wrap.
        take(2, int64_t(At(f.RefFrame, x, y)) - At(f.NodeFrame, x, y));
        take(3, std::llabs(int64_t(At(f.MaxFrame, x, y)) - At(f.MinFrame, x, y)));
        take(4, At(f.MaxFrame, x, y));
        take(5, At(f.MinFrame, x, y));
      }
    }
  if (shape_.selfPass) {
    auto line = [&](int base, int count, const Line& v, const Line& ref, const Line& mx, const Line& mn) {
      for (int i = 1; i <= count; ++i) {
        take(base, v[i]);
        if (after) {
          take(base + 1, int64_t(v[i]) - ref[i]);
          take(base + 2, std::llabs(int64_t(mx[i]) - mn[i]));
          take(base + 3, mx[i]);
          take(base + 4, mn[i]);
        }
      }
    };
    line(7, shape_.x, f.SelfLineX, f.selfRefX, f.selfMaxX, f.selfMinX);
    line(13, shape_.y, f.SelfLineY, f.selfRefY, f.selfMaxY, f.selfMinY);
  }
  int offset = 0;  // current value
  switch (option) {
    case OptionFunction::Max: offset = 3; break;
    case OptionFunction::Min: offset = 4; break;
    case OptionFunction::Delta: offset = 2; break;
    case OptionFunction::Signal: offset = 1; break;
    case OptionFunction::None: offset = 0; break;
  }
  // Delta has offset 2, for example, so pairs 3, 9 and 15 are copied to 0, 6 and 12. All options
  // are tracked throughout, so switching shows the history gathered so far.
  for (int group : {0, 6, 12}) extremes_[group] = extremes_[group + 1 + offset];
}

FrameStatistics FrameAnalysis::ComputeFrameStatistics(OptionFunction option) {
  // Runs before the AllNode check, so the running extremes advance even for shapes that get
  // default statistics and no SNR collection.
  RunningExtremes(option);
  FrameStatistics s;
  if (!shape_.AllNode()) return s;
  const FrameStore& f = *store_;
  const int ax = shape_.AreaX(), ay = shape_.AreaY();
  const int64_t n = int64_t(ax) * ay;
  if (n > 0) {
    int64_t maximum = 0, minimum = 65536, sum = 0;
    int64_t largest = 0, smallest = 65535;
    for (int x = 1; x <= ax; ++x)
      for (int y = 1; y <= ay; ++y) {
        const int32_t v = At(f.NodeFrame, x, y);
        maximum = std::max<int64_t>(maximum, v);
        minimum = std::min<int64_t>(minimum, v);
        sum += v;
        // Uniformity compares the nodes' running maxima, not their values in this frame: a
        // smallest of 800 against a largest of 1000 gives 80.05.
        largest = std::max<int64_t>(largest, At(f.MaxFrame, x, y));
        smallest = std::min<int64_t>(smallest, At(f.MaxFrame, x, y));
      }
    s.maximum = double(maximum);
    s.minimum = double(minimum);
    s.maxMinusMin = s.maximum - s.minimum;
    s.maxOverMin = minimum == 0 ? 0.0 : s.maximum / s.minimum;
    s.average = double(sum) / double(n);
    double squares = 0;
    for (int x = 1; x <= ax; ++x)
      for (int y = 1; y <= ay; ++y) {
        const double d = s.average - At(f.NodeFrame, x, y);
        squares += d * d;
      }
    // Population deviation: the divisor is n, so a single node gives 0 instead of a division by
    // zero.
    s.standardDeviation = std::sqrt(squares / double(n));
    s.uniformity = largest == 0 ? 0.0 : double(smallest) / double(largest) * 100 + 0.05;
  }
  CollectAndComputeSnr();
  return s;
}

// The first 100 frames are taken as untouched noise and the following ones as touched signal. The
// first result therefore comes with the 200th frame, and after that each new frame updates it.
void FrameAnalysis::CollectAndComputeSnr() {
  SnrStore& st = *snrStore_;
  st.Capture(*store_);
  if (noiseCount_ < kSnrFrames) {
    st.AddNoise();
    ++noiseCount_;
    collectingSignal_ = false;
    return;
  }
  collectingSignal_ = true;
  st.PutSignal(signalIndex_);
  if (++signalIndex_ == kSnrFrames) {
    signalIndex_ = 0;
    signalReady_ = true;
  }
  if (!signalReady_) return;

  const int X = shape_.x, Y = shape_.y;
  double best[3] = {-1, -1, -1};
  // Row x starts at x * kMatrixSide, and its nodes 1 to Y lie side by side, hence stride 1. Index
  // 0 and the key row stay out of the SNR.
  for (int x = 1; x <= X; ++x)
    best[0] = std::max(best[0], st.BestRatioSquared(size_t(x) * kMatrixSide + 1, Y, 1));
  if (shape_.selfPass) {
    best[1] = st.BestRatioSquared(kSelfXOffset + 1, X, 1);
    best[2] = st.BestRatioSquared(kSelfYOffset + 1, Y, 1);
  }
  for (int k = 0; k < 3; ++k) {
    // 20·log10(signal / noise) = 10·log10((signal / noise)²)
    const double result = best[k] > 0 ? 10.0 * std::log10(best[k]) : 0.0;
    // Keeps the best figure since the last reset, so a weaker touch later does not lower it. Since
    // it starts at 0, negative decibel results do not show.
    snr_[k] = std::max(snr_[k], result);
  }
  // A reset waits until the signal ring has filled once. It clears the signal side only; the noise
  // sums remain, so 100 new touched frames are enough for the next result.
  if (snrResetRequested_) {
    snrResetRequested_ = false;
    st.ClearSignal();
    snr_ = {0, 0, 0};
    signalIndex_ = 0;
    signalReady_ = false;
  }
}

SnrLabels FrameAnalysis::Labels(bool internalMode) const {
  SnrLabels l;
  // snrMenu_ indexes both this table and snr_, so the two must keep the same order as the SnrKind
  // values.
  static const char* const kKinds[] = {"Mutual Cap SNR", "Self Cap X SNR", "Self Cap Y SNR"};
  if (!collectingSignal_) {
    l.hint = "Please don't touch TP if you need SNR value";
    l.green = false;
  } else {
    l.hint = std::string(kKinds[int(snrMenu_)]) + "\nPlease Touch TP\nDouble Click to Reset Singal Data";
    l.green = true;
  }
  if (internalMode) {
    l.value = Format("SNR:%.1f dB", snr_[int(snrMenu_)]);
    // Noise collection takes 100 frames, so the frame count is also the percentage; the text
    // disappears once all of them are in.
    if (noiseCount_ <= 99) l.count = Format("  %d %%", noiseCount_);
  }
  return l;
}

}  // namespace tavrin::capview2
