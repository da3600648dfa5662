#pragma once
// What the charts show, without widgets: the "Option Function" items and the quantity they put
// on the grid, the value axis of the 3-D view, the wheel zoom, the size of the value marks, and
// the pacing of paints against the frame rate.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capview2/analysis.h"
#include "capview2/frame_store.h"

namespace tavrin::capview2 {

// The eight items of the "Option Function" group.
enum ChartItem : int {
  kItemMax = 0, kItemMin = 1, kItemDelta = 2, kItemSignal = 3,
  kItem3D = 4, kItemAutoScale = 5, kItemSwapX = 6, kItemSwapY = 7,
};
inline constexpr int kChartItems = 8;

// The items' texts: items 0 to 2 read differently for line data and all-node data.
std::array<std::string, kChartItems> ChartItemTexts(bool lineData);

struct ChartOptions {
  std::array<bool, kChartItems> checked{};
  // Checks or unchecks an item; items 0 to 3 exclude each other.
  void Set(int item, bool on);
  // The quantity items 0 to 3 put on the grid (None: the current frame).
  OptionFunction Quantity() const;
};

// The quantity of node (x, y) (from 1) as the grid shows it.
int32_t DisplayedValue(const FrameStore& store, OptionFunction quantity, int x, int y);
// The displayed matrix of an area, row by row: index (x − 1) + (y − 1)·columns.
void DisplayedMatrix(const FrameStore& store, OptionFunction quantity, int columns, int rows,
                     std::vector<int32_t>& out);

// The value axis of the 3-D view. `automatic`: the chart fits the data.
struct ValueAxis {
  bool automatic = true;
  int32_t minimum = 0, maximum = 0;
};
// An edit's number as the scale takes it: empty and non-numbers count as 0.
int32_t ScaleNumber(std::string_view text);
// "Auto Scale": average ± 20 (the average truncated) when the extremes lie inside, else
// automatic. Without it, the scale edits fix the axis.
ValueAxis ValueAxisFor(bool autoScale, std::string_view minText, std::string_view maxText,
                       const std::vector<int32_t>& displayed);

// The 3-D view's zoom in percent after one wheel notch: down (delta < 0) zooms in by 4 up to
// 200, up zooms out by 4 while above 40.
int WheelZoom(int zoom, int delta);

// The font size of the value marks: by screen width and the larger channel count, minus 8 with
// 16-bit data or 3 without (at least 7), minus 2 more in play mode. Screens narrower than 800
// pixels use the 800 row.
int MarkFontSize(int screenWidth, int channels, bool wide, bool playMode);

// At most one paint per `periodMs` whatever the frame rate: a frame that comes sooner is held
// and painted when the period is over (only the newest held frame is painted).
class PaintPacer {
 public:
  explicit PaintPacer(int periodMs = 16) : period_(periodMs) {}
  // A frame arrived at `nowMs`: true to paint now; otherwise DueAt() says when.
  bool Arrived(int64_t nowMs);
  // The held frame is painted at `nowMs`.
  void Painted(int64_t nowMs);
  bool Held() const { return held_; }
  int64_t DueAt() const { return last_ + period_; }
  void Reset() { held_ = false; last_ = INT64_MIN / 2; }

 private:
  int period_;
  int64_t last_ = INT64_MIN / 2;
  bool held_ = false;
};

}  // namespace tavrin::capview2
