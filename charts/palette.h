#pragma once
// The colour scale of the capacitance charts: it starts at the lowest displayed value and runs
// from the start colour to the end colour in one step per unit when the range is 256 or less
// (at least 5 steps), else in 256 steps of range / 256.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin::charts {

// A Windows colour value (red in bits 0–7, blue in 16–23), as the settings file keeps colours,
// as 0xRRGGBB.
inline uint32_t FromColorRef(uint32_t c) { return (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF); }
inline uint32_t ToColorRef(uint32_t rgb) { return FromColorRef(rgb); }

class Palette {
 public:
  Palette() = default;
  Palette(int32_t minimum, int32_t maximum, uint32_t startRgb, uint32_t endRgb);
  // A given colour table: entry i for the values minimum + i·step (0xRRGGBB each).
  Palette(int32_t minimum, double step, std::vector<uint32_t> colours)
      : minimum_(minimum), step_(step > 0 ? step : 1), colours_(std::move(colours)) {}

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
