#pragma once
// The colour scale of the capacitance charts: it starts at the lowest displayed value and runs
// from the start colour to the end colour in one step per unit when the range is 256 or less
// (at least 5 steps), else in 256 steps of range / 256.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin::charts {

class Palette {
 public:
  Palette() = default;
  Palette(int32_t minimum, int32_t maximum, uint32_t startRgb, uint32_t endRgb);

  int Steps() const { return int(colours_.size()); }
  int32_t Minimum() const { return minimum_; }
  double Step() const { return step_; }
  // The step a value falls in (values outside the range take the nearest end).
  int Index(int32_t value) const;
  // 0xRRGGBB of a value.
  uint32_t Colour(int32_t value) const { return colours_.empty() ? 0xFFFFFF : colours_[size_t(Index(value))]; }

 private:
  int32_t minimum_ = 0;
  double step_ = 1;
  std::vector<uint32_t> colours_;
};

}  // namespace tavrin::charts
