#pragma once
// The frames of one acquisition: the current frame, its reference, the per-node extremes and
// the self lines, all indexed [x][y] from 1 as the frame loops fill them.

#include <array>
#include <cstdint>

#include "capview2/data_types.h"

namespace tavrin::capview2 {

using Matrix = std::array<int32_t, size_t(kMatrixSide) * kMatrixSide>;
using Line = std::array<int32_t, kMatrixSide>;

inline int32_t& At(Matrix& m, int x, int y) { return m[size_t(x) * kMatrixSide + size_t(y)]; }
inline int32_t At(const Matrix& m, int x, int y) { return m[size_t(x) * kMatrixSide + size_t(y)]; }

struct FrameStore {
  Matrix NodeFrame{};  // the current frame
  Matrix MaxFrame{};   // per-node maximum since Start (or of the delta averages)
  Matrix MinFrame{};
  Matrix RefFrame{};   // the first frame after Start, then the background average
  Line SelfLineX{}, SelfLineY{};  // self values (or line values) along X and Y
  Line selfMaxX{}, selfMaxY{};  // their maximum and minimum lines
  Line selfMinX{}, selfMinY{};
  Line selfRefX{}, selfRefY{};  // the self reference lines
  Line secondX{}, secondY{};    // second micro-short phase
  int32_t FrameTime = 0;        // milliseconds the last frame took
};

}  // namespace tavrin::capview2
