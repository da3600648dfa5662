/*
 * Checks the frame analysis against hand-worked numbers and, for the signal-to-noise ratio,
 * against an independent two-pass calculation. Apart from the check of initial values, a test
 * starts the statistics for a shape, writes node values into the analysis's own store and calls
 * Feed, which updates the references before it computes the statistics. Results are read back from
 * the store, the returned statistics, the running extremes or the labels. A FrameAnalysis carries
 * counts, reference and extremes from frame to frame, so many expectations hold only after the
 * exact number of frames fed before them.
 */
#include "capview2/analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace tavrin::capview2 {
namespace {

// Width, sign, data format and self pass keep AcquisitionShape's own defaults, so a test that
// depends on one of them has to set it before StartStatistics.
AcquisitionShape Shape(int x, int y, int family = 3, int item = 2) {
  AcquisitionShape s;
  s.family = family;
  s.sensingItem = item;
  s.x = x;
  s.y = y;
  return s;
}

// Covers AreaX() by AreaY() rather than x by y, because family 1 measures one row or column beyond
// the panel size. The area comes from the current shape, so StartStatistics has to run first.
// Indices start at 1.
void Fill(FrameAnalysis& a, const std::function<int32_t(int, int)>& value) {
  const auto& s = a.Shape();
  for (int x = 1; x <= s.AreaX(); ++x)
    for (int y = 1; y <= s.AreaY(); ++y) At(a.Store().NodeFrame, x, y) = value(x, y);
}

// Expects the new frame to be in NodeFrame already. The references are updated before the
// statistics, so the frame that ends the background phase is already measured against the finished
// reference. With first set, the frame itself serves as the reference until the background mean is
// ready.
FrameStatistics Feed(FrameAnalysis& a, bool first, OptionFunction option = OptionFunction::None) {
  if (first) a.TakeFirstFrameAsReference();
  a.UpdateReferences();
  return a.ComputeFrameStatistics(option);
}

// The maximum starts at the low end and the minimum at the high end, so that measured values can
// replace them. For signed 8-bit data of family 13 item 4 that means a maximum of -128 and a
// minimum of 127.
TEST(Analysis, InitialValuesByFamilyFormatAndWidth) {
  struct Case {
    int family, item, format;
    bool wide, isSigned;
    InitialValues want;
  } cases[] = {
      {3, 2, 0, true, false, {1024, 0, 16384, 0}},
      {2, 2, 0, false, false, {1024, 0, 16384, 0}},
      {6, 2, 1, false, false, {128, 0, 16384, 128}},  // "8 Bits"
      {4, 1, 0, false, false, {512, 0, 16384, 0}},
      {11, 2, 0, false, false, {128, 0, 16384, 128}},
      {13, 2, 0, true, false, {1024, 0, 16384, 0}},   // items 1 and 2 are not the ranges
      {13, 3, 0, false, false, {255, 0, 255, 0}},
      {13, 4, 0, false, true, {127, -128, 127, -128}},
      {13, 5, 0, true, false, {65535, 0, 65535, 0}},
      {13, 7, 0, true, true, {32767, -32768, 32767, -32768}},
  };
  for (const auto& c : cases) {
    AcquisitionShape s = Shape(4, 4, c.family, c.item);
    s.dataFormatItem = c.format;
    s.wide = c.wide;
    s.signedData = c.isSigned;
    const InitialValues v = InitialValuesFor(s);
    EXPECT_EQ(v.current, c.want.current) << c.family << "/" << c.item;
    EXPECT_EQ(v.maximum, c.want.maximum) << c.family << "/" << c.item;
    EXPECT_EQ(v.minimum, c.want.minimum) << c.family << "/" << c.item;
    EXPECT_EQ(v.reference, c.want.reference) << c.family << "/" << c.item;
  }
}

TEST(Analysis, BackgroundIsTheTruncatedRunningMeanAndBecomesTheReferenceAtBgCount) {
  FrameAnalysis a;
  AcquisitionShape s = Shape(2, 1);
  s.signedData = true;
  a.StartStatistics(s, {.bgCount = 3, .deltaThreshold = 1000, .deltaAverageCount = 5});
  // Node (1,1): 10, 11, 13 -> running means 10, (10·1+11)/2 = 10, (10·2+13)/3 = 11.
  // Node (2,1): -10, -11, -13 -> -10, -10, -11 (toward zero, not down).
  const int a11[] = {10, 11, 13}, a21[] = {-10, -11, -13};
  // Only the first pass sets the first-frame reference; the third reaches bgCount, and the running
  // mean replaces that reference within the same Feed call.
  for (int i = 0; i < 3; ++i) {
    At(a.Store().NodeFrame, 1, 1) = a11[i];
    At(a.Store().NodeFrame, 2, 1) = a21[i];
    Feed(a, i == 0);
    if (i < 2) {
      // Until then the reference is the first frame.
      EXPECT_EQ(At(a.Store().RefFrame, 1, 1), 10);
      EXPECT_EQ(At(a.Store().RefFrame, 2, 1), -10);
    }
  }
  EXPECT_EQ(At(a.Store().RefFrame, 1, 1), 11);
  // The negative node tells truncation from rounding down: truncated means run -10, -10, -11,
  // whereas rounding down would give -10, -11, -12.
  EXPECT_EQ(At(a.Store().RefFrame, 2, 1), -11);
  EXPECT_EQ(a.BackgroundCount(), 4);  // once more when the reference is taken
  // Frames after the background phase leave the reference alone.
  At(a.Store().NodeFrame, 1, 1) = 500;
  // Had 500 entered the running mean, the reference of 11 would have moved.
  Feed(a, false);
  EXPECT_EQ(At(a.Store().RefFrame, 1, 1), 11);
}

TEST(Analysis, PerNodeExtremesFollowAveragesUntilTouchedThenSingleFrames) {
  FrameAnalysis a;
  // With bgCount 1 the reference settles at 100 after the first frame. Untouched frames reach the
  // extremes in averages of two; a deviation above 10 counts as a touch.
  a.StartStatistics(Shape(1, 1), {.bgCount = 1, .deltaThreshold = 10, .deltaAverageCount = 2});
  const int32_t kInitialMin = 16384;
  auto frame = [&](int v, bool first = false) {
    At(a.Store().NodeFrame, 1, 1) = v;
    Feed(a, first);
  };
  frame(100, true);  // untouched: first average frame
  EXPECT_EQ(At(a.Store().MaxFrame, 1, 1), 0);
  EXPECT_EQ(At(a.Store().MinFrame, 1, 1), kInitialMin);
  frame(103);  // average of 100 and 103 = 101 reaches the extremes
  EXPECT_EQ(At(a.Store().MaxFrame, 1, 1), 101);
  EXPECT_EQ(At(a.Store().MinFrame, 1, 1), 101);
  // Opens a new pair, so 105 alone changes nothing yet. The previous average does not carry over,
  // which is why the next maximum is 106.
  frame(105);
  frame(107);  // (105 + 107) / 2
  EXPECT_EQ(At(a.Store().MaxFrame, 1, 1), 106);
  frame(80);  // 100 - 80 > 10: touched, a single frame counts at once
  EXPECT_EQ(At(a.Store().MinFrame, 1, 1), 80);
  // The touched frame leaves no half-finished average behind.
  EXPECT_EQ(a.DeltaCount(), 0);
}

TEST(Analysis, FrameStatisticsAndTheirLabels) {
  struct Case {
    const char* why;
    std::vector<int32_t> values;  // 2 × 2, x-major
    std::array<const char*, 7> labels;
  } cases[] = {
      {"ordinary", {198, 137, 150, 170},
       {"Maximum:198", "Minimum:137", "Max-Min:61", "Max/Min:1.4", "Average:163.8",
        "Standard Deviation:23.0", "Uniformity:0.0%"}},
      {"all negative: maximum stays 0", {-5, -6, -7, -8},
       {"Maximum:0", "Minimum:-8", "Max-Min:8", "Max/Min:-0.0", "Average:-6.5",
        "Standard Deviation:1.1", "Uniformity:0.0%"}},
      {"a zero minimum", {0, 10, 20, 30},
       {"Maximum:30", "Minimum:0", "Max-Min:30", "Max/Min:0.0", "Average:15.0",
        "Standard Deviation:11.2", "Uniformity:0.0%"}},
  };
  // The deviation divides by the number of nodes, not by one less: for 0, 10, 20, 30 the squares
  // sum to 500, and the root of 500 / 4 is 11.2. A zero minimum shows a ratio of 0.0 instead of
  // dividing by zero.
  for (const auto& c : cases) {
    FrameAnalysis a;
    a.StartStatistics(Shape(2, 2), {});
    Fill(a, [&](int x, int y) { return c.values[size_t((x - 1) * 2 + (y - 1))]; });
    const auto labels = StatisticsLabels(Feed(a, true));
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(labels[i], c.labels[i]) << c.why;
  }
  // A uniform maximum frame: (m / m)·100 + 0.05 still shows 100.0.
  FrameAnalysis a;
  // An average count of 1 lets each untouched frame reach the per-node maximum at once, so
  // uniformity can be checked from the first frame on.
  a.StartStatistics(Shape(3, 3), {.bgCount = 10, .deltaThreshold = 10, .deltaAverageCount = 1});
  Fill(a, [](int, int) { return 200; });
  EXPECT_EQ(StatisticsLabels(Feed(a, true))[6], "Uniformity:100.0%");
  Fill(a, [](int x, int) { return x == 1 ? 300 : 200; });
  EXPECT_EQ(StatisticsLabels(Feed(a, false))[6], "Uniformity:66.7%");  // 200/300 + 0.05
}

// The odd value sits only in the third row or column of a 2 × 2 panel, so the maximum finds it
// only if the extra line is measured. Item 2 adds the row, item 1 the column.
TEST(Analysis, FamilyOneMeasuresTheExtraRowOrColumn) {
  FrameAnalysis a;
  a.StartStatistics(Shape(2, 2, 1, 2), {});  // Y driven: rows 1..3
  Fill(a, [](int, int y) { return y == 3 ? 900 : 100; });
  EXPECT_EQ(Feed(a, true).maximum, 900);
  a.StartStatistics(Shape(2, 2, 1, 1), {});  // X driven: columns 1..3
  Fill(a, [](int x, int) { return x == 3 ? 800 : 100; });
  EXPECT_EQ(Feed(a, true).maximum, 800);
}

TEST(Analysis, RunningExtremesAndTheOptionFunction) {
  FrameAnalysis a;
  // Slot 1 follows the node values and slot 2 the signal; slot 0 shows whichever pair the option
  // selects. Two background frames mean the first Feed has no signal and the second already has
  // one.
  a.StartStatistics(Shape(2, 1), {.bgCount = 2, .deltaThreshold = 1000, .deltaAverageCount = 1});
  Fill(a, [](int x, int) { return x * 100; });  // 100, 200
  Feed(a, true, OptionFunction::Signal);
  const int32_t kLowest = std::numeric_limits<int32_t>::min();
  EXPECT_EQ(a.Extremes()[1].max, 200);
  EXPECT_EQ(a.Extremes()[2].max, kLowest) << "no signal during the background phase";
  EXPECT_EQ(a.Extremes()[0].max, kLowest) << "displayed = the signal pair";
  Fill(a, [](int x, int) { return x * 100 - 30; });  // 70, 170: reference (100, 200) after 2
  Feed(a, false, OptionFunction::Signal);
  // Reference = mean of frames 1, 2 = (85, 185); signal = 15 for both.
  EXPECT_EQ(a.Extremes()[0].max, 15);
  EXPECT_EQ(a.Extremes()[0].min, 15);
  // Switching the option shows the node pair gathered all along: 200 comes from the first frame
  // and 70 from the second.
  Feed(a, false, OptionFunction::None);
  EXPECT_EQ(a.Extremes()[0].max, 200);
  EXPECT_EQ(a.Extremes()[0].min, 70);
  // The request acts on the next Feed, which then starts from the current frame alone, so the
  // earlier 200 disappears.
  a.RequestExtremesReset();
  Feed(a, false, OptionFunction::None);
  EXPECT_EQ(a.Extremes()[0].max, 170);  // only this frame since the reset
}

// The straightforward two-pass SNR, the yardstick for the running sums.
double ReferenceSnr(const std::vector<std::vector<int32_t>>& noise,
                    const std::vector<std::vector<int32_t>>& signal, size_t positions) {
  // The first usable ratio is taken as it is, because a signal smaller than the noise gives
  // negative decibels that a starting value of 0 would hide.
  double best = 0;
  bool any = false;
  for (size_t p = 0; p < positions; ++p) {
    double ms = 0, mn = 0;
    for (int i = 0; i < 100; ++i) {
      ms += signal[size_t(i)][p];
      mn += noise[size_t(i)][p];
    }
    ms /= 100;
    mn /= 100;
    double ss = 0, sn = 0;
    for (int i = 0; i < 100; ++i) {
      ss += (signal[size_t(i)][p] - ms) * (signal[size_t(i)][p] - ms);
      sn += (noise[size_t(i)][p] - mn) * (noise[size_t(i)][p] - mn);
    }
    const double noiseSigma = std::max(std::sqrt(ss / 100), std::sqrt(sn / 100));
    // The small addition keeps a whole difference whole: a mean difference computed as
    // 49.9999999999 would otherwise truncate to 49.
    const double sig = std::trunc(std::fabs(ms - mn) + 1e-9);
    // Skips positions whose logarithm or division would be undefined. If none remains, the result
    // is 0.
    if (sig == 0 || noiseSigma == 0) continue;
    const double snr = 20 * std::log10(sig / noiseSigma);
    best = any ? std::max(best, snr) : snr;
    any = true;
  }
  return any ? best : 0;
}

TEST(Analysis, SnrMatchesTheTwoPassFormOverTheLastHundredTouchedFrames) {
  const int X = 5, Y = 4;
  FrameAnalysis a;
  // Family 10 item 2 with the self pass measures self lines besides the nodes, so all three SNR
  // kinds get data.
  AcquisitionShape s = Shape(X, Y, 10, 2);
  s.selfPass = true;
  s.wide = true;
  a.StartStatistics(s, {});
  std::mt19937 rng(7);
  std::vector<std::vector<int32_t>> frames;  // node values then X self then Y self
  double maxSeen[3] = {0, 0, 0};  // the stored SNR keeps the largest result so far
  const size_t kPositions = X * Y + X + Y;
  for (int f = 0; f < 260; ++f) {
    std::vector<int32_t> v(kPositions);
    for (size_t p = 0; p < kPositions; ++p) {
      // From the 101st frame on, every third position drops by 40 + p. With 20 nodes, 5 X lines
      // and 4 Y lines, positions 0, 21 and 27 are among them, so each kind has a touched position.
      const int touch = f >= 100 && p % 3 == 0 ? int(40 + p) : 0;
      v[p] = 1000 + int(rng() % 9) - touch;
    }
    v[1] = 500;  // one node that never changes forms no SNR
    frames.push_back(v);
    for (int x = 1; x <= X; ++x)
      for (int y = 1; y <= Y; ++y) At(a.Store().NodeFrame, x, y) = v[size_t((x - 1) * Y + (y - 1))];
    for (int x = 1; x <= X; ++x) a.Store().SelfLineX[x] = v[size_t(X * Y + x - 1)];
    for (int y = 1; y <= Y; ++y) a.Store().SelfLineY[y] = v[size_t(X * Y + X + y - 1)];
    Feed(a, f == 0);
    // 100 noise frames and 100 signal frames are needed, so the first result comes with the 200th
    // frame, f = 199.
    if (f < 199) {
      EXPECT_EQ(a.Snr(SnrKind::Mutual), 0.0) << "frame " << f + 1;
      continue;
    }
    // The noise window stays on the first 100 frames while the signal window slides: at f = 259 it
    // holds frames 160 to 259.
    std::vector<std::vector<int32_t>> noise(frames.begin(), frames.begin() + 100);
    std::vector<std::vector<int32_t>> signal(frames.end() - 100, frames.end());
    auto part = [&](const std::vector<std::vector<int32_t>>& in, size_t from, size_t n) {
      std::vector<std::vector<int32_t>> out;
      for (const auto& fr : in) out.emplace_back(fr.begin() + long(from), fr.begin() + long(from + n));
      return out;
    };
    const double want[3] = {
        ReferenceSnr(noise, signal, X * Y),
        ReferenceSnr(part(noise, X * Y, X), part(signal, X * Y, X), X),
        ReferenceSnr(part(noise, X * Y + X, Y), part(signal, X * Y + X, Y), Y)};
    for (int k = 0; k < 3; ++k) {
      maxSeen[k] = std::max(maxSeen[k], want[k]);
      // The tolerance allows for running sums and two-pass sums rounding differently.
      EXPECT_NEAR(a.Snr(SnrKind(k)), maxSeen[k], 1e-9) << "frame " << f + 1 << " kind " << k;
    }
    EXPECT_GT(a.Snr(SnrKind::Mutual), 0.0);
  }
}

TEST(Analysis, SnrResetTakesEffectOnceTheSignalStoreIsFull) {
  FrameAnalysis a;
  a.StartStatistics(Shape(1, 1), {});
  auto frame = [&](int v) {
    At(a.Store().NodeFrame, 1, 1) = v;
    Feed(a, false);
  };
  // Frames 0 to 99 alternate between 100 and 101 and fill the noise store; the drop to about 50
  // then supplies 50 signal frames.
  for (int f = 0; f < 150; ++f) frame(f < 100 ? 100 + f % 2 : 50 + f % 3);
  EXPECT_EQ(a.Labels(true).count, "");
  EXPECT_TRUE(a.Labels(true).green);
  a.RequestSnrReset();  // before the signal store is full
  for (int f = 150; f < 199; ++f) frame(50 + f % 3);
  EXPECT_EQ(a.Snr(SnrKind::Mutual), 0.0);
  frame(50);  // the 200th frame: computed, then the reset clears it
  EXPECT_EQ(a.Snr(SnrKind::Mutual), 0.0);
  EXPECT_FALSE(a.SignalReady());
  EXPECT_EQ(a.NoiseCount(), 100) << "noise frames stay";
  // Only the signal store has to fill again, so 100 touched frames are enough for a new result.
  for (int f = 0; f < 100; ++f) frame(50 + f % 3);
  EXPECT_GT(a.Snr(SnrKind::Mutual), 0.0);
  EXPECT_EQ(a.Labels(true).value.substr(0, 4), "SNR:");
  EXPECT_EQ(a.Labels(false).value, "");

  FrameAnalysis b;
  b.StartStatistics(Shape(1, 1), {});
  // 57 of the 100 noise frames give 57 %, shown with the request not to touch the panel.
  for (int f = 0; f < 57; ++f) {
    At(b.Store().NodeFrame, 1, 1) = 100;
    Feed(b, false);
  }
  EXPECT_EQ(b.Labels(true).count, "  57 %");
  EXPECT_EQ(b.Labels(true).hint, "Please don't touch TP if you need SNR value");
}

}  // namespace
}  // namespace tavrin::capview2
