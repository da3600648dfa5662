#pragma once
// The live analysis of all-node frames: background reference, per-node extremes, running
// extremes since Start, the seven frame statistics and the signal-to-noise ratio over 100
// untouched and 100 touched frames. One object per program; everything runs on the thread
// that owns the frames, once per complete frame: UpdateReferences, then
// ComputeFrameStatistics.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "capview2/data_types.h"
#include "capview2/frame_store.h"

namespace tavrin::capview2 {

struct AnalysisSettings {
  int bgCount = 10;            // BG_Count
  int deltaThreshold = 10;     // Delta_Threshold
  int deltaAverageCount = 5;   // Delta_Average_Count
};

// The "Option Function" group: which quantity the displayed extremes and the record show.
enum class OptionFunction { None = -1, Max = 0, Min = 1, Delta = 2, Signal = 3 };

struct InitialValues {
  int32_t current, maximum, minimum, reference;
};
// The values the matrices start from, by family, data type, format and width.
InitialValues InitialValuesFor(const AcquisitionShape& shape);

struct FrameStatistics {
  double maximum = 0, minimum = 0, maxMinusMin = 0, maxOverMin = 0;
  double average = 0, standardDeviation = 0, uniformity = 0;
};
// "Maximum:%0.0f", "Minimum:%0.0f", … "Uniformity:%.1f%", as the numerical-analysis panel shows.
std::array<std::string, 7> StatisticsLabels(const FrameStatistics& s);

struct ExtremePair {
  int32_t max, min;
};
// Pairs 0 ("AN"), 6 ("SC_X") and 12 ("SC_Y") are the displayed ones.
inline constexpr int kExtremePairs = 24;

enum class SnrKind { Mutual = 0, SelfX = 1, SelfY = 2 };

struct SnrLabels {
  std::string value;  // "SNR:%.1f dB" (empty without internal mode)
  std::string count;  // "  %d %" while the noise frames are collected
  std::string hint;   // the label's hint
  bool green = false; // collecting touched frames (else red)
};

class FrameAnalysis {
 public:
  FrameAnalysis();
  ~FrameAnalysis();
  FrameAnalysis(const FrameAnalysis&) = delete;
  FrameAnalysis& operator=(const FrameAnalysis&) = delete;

  FrameStore& Store() { return *store_; }
  const FrameStore& Store() const { return *store_; }
  const AcquisitionShape& Shape() const { return shape_; }

  // Start: initial values, counters and SNR store cleared, running extremes reset.
  void StartStatistics(const AcquisitionShape& shape, const AnalysisSettings& settings);
  // The node area changed during the run (a mapping switched on or off).
  void ChangeArea(int x, int y) { shape_.x = x; shape_.y = y; }

  // The first frame after Start is also the reference until the background is ready.
  void TakeFirstFrameAsReference();
  // The bridge captures' own per-frame fold: every node of the area into MaxFrame and MinFrame
  // (before the references' averaged fold).
  void FoldNodeExtremes();
  void UpdateReferences();
  // Running extremes, statistics and SNR of the current frame.
  FrameStatistics ComputeFrameStatistics(OptionFunction option);

  const std::array<ExtremePair, kExtremePairs>& Extremes() const { return extremes_; }
  void RequestExtremesReset() { extremesResetRequested_ = true; }  // double click on a chart

  // SNR
  double Snr(SnrKind kind) const { return snr_[int(kind)]; }
  int NoiseCount() const { return noiseCount_; }
  bool SignalReady() const { return signalReady_; }
  void RequestSnrReset() { snrResetRequested_ = true; }  // double click on the SNR labels
  void SetSnrMenu(SnrKind kind) { snrMenu_ = kind; }
  SnrLabels Labels(bool internalMode) const;

  int BackgroundCount() const { return bgCount_; }
  int DeltaCount() const { return deltaCount_; }

 private:
  struct SnrStore;
  void ResetExtremes();
  void RunningExtremes(OptionFunction option);
  void CollectAndComputeSnr();

  std::unique_ptr<FrameStore> store_;
  std::unique_ptr<Matrix> bgAccumulator_, deltaAccumulator_;
  Line bgSelfX_{}, bgSelfY_{};
  AcquisitionShape shape_;
  AnalysisSettings settings_;
  int bgCount_ = 0, deltaCount_ = 0;
  std::array<ExtremePair, kExtremePairs> extremes_{};
  bool extremesResetRequested_ = false;

  std::unique_ptr<SnrStore> snrStore_;
  int noiseCount_ = 0, signalIndex_ = 0;
  bool signalReady_ = false, snrResetRequested_ = false, collectingSignal_ = false;
  std::array<double, 3> snr_{};
  SnrKind snrMenu_ = SnrKind::Mutual;
};

}  // namespace tavrin::capview2
