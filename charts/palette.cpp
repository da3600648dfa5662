/*
 * Builds a table of colours interpolated between two ends, then finds a value's entry by its
 * distance from the minimum.
 */
#include "charts/palette.h"

#include <algorithm>
#include <cmath>

namespace tavrin::charts {

Palette::Palette(int32_t minimum, int32_t maximum, uint32_t startRgb, uint32_t endRgb) : minimum_(minimum) {
  const int64_t range = std::max<int64_t>(0, int64_t(maximum) - minimum);
  int steps = 256;
  if (range <= 256) {
    step_ = 1;
    // A range of 0..2 still gets 5 entries; those from index 2 on all hold the end colour.
    steps = std::max<int>(5, int(range) + 1);
  } else {
    // For 0..1024 the step is 4; the maximum computes index 256, which Index clamps to 255.
    step_ = double(range) / 256.0;
  }
  colours_.resize(size_t(steps));
  auto channel = [](uint32_t c, int shift) { return int((c >> shift) & 0xFF); };
  for (int i = 0; i < steps; ++i) {
    // Unit steps reach the end colour at the maximum itself.
    const double t = range <= 256 ? (range > 0 ? std::min(1.0, double(i) / double(range)) : 0.0)
                                  : double(i) / double(steps - 1);
    uint32_t c = 0;
    for (int shift : {16, 8, 0}) {
      const int a = channel(startRgb, shift), b = channel(endRgb, shift);
      c |= uint32_t(std::lround(a + t * (b - a))) << shift;
    }
    colours_[size_t(i)] = c;
  }
}

int Palette::Index(int32_t value) const {
  if (colours_.empty()) return 0;
  const double i = std::floor((double(value) - double(minimum_)) / step_);
  // Clamped before the cast, so far-off values cannot overflow int.
  return int(std::clamp(i, 0.0, double(colours_.size() - 1)));
}

}  // namespace tavrin::charts
