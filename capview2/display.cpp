/*
 * Works out what the charts show from the frame store, without touching a widget.
 * ChartOptions::Quantity picks the quantity, DisplayedMatrix fills a flat grid through
 * DisplayedValue, and ValueAxisFor can fit an axis to such a grid. PaintPacer keeps the last paint
 * time and a held flag between calls: when Arrived returns false, the caller paints later and then
 * calls Painted.
 */
#include "capview2/display.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace tavrin::capview2 {

std::array<std::string, kChartItems> ChartItemTexts(bool lineData) {
  std::array<std::string, kChartItems> t = {"Max Value", "Min Value", "Delta Value", "Signal Value",
                                            "3D Diagram", "Auto Scale", "Swap X Direction", "Swap Y Direction"};
  if (lineData) {
    t[0] = "Max/Min line";
    t[1] = "Max/Min Value";
    t[2] = "Delta Line";
  }
  return t;
}

void ChartOptions::Set(int item, bool on) {
  if (item < 0 || item >= kChartItems) return;
  // Checking a quantity first clears all four, so at most one is on. Unchecking the active one
  // leaves none, and Quantity then selects the current frame.
  if (on && item <= kItemSignal)
    for (int i = kItemMax; i <= kItemSignal; ++i) checked[size_t(i)] = false;
  checked[size_t(item)] = on;
}

OptionFunction ChartOptions::Quantity() const {
  for (int i = kItemMax; i <= kItemSignal; ++i)
    if (checked[size_t(i)]) return OptionFunction(i);
  return OptionFunction::None;
}

int32_t DisplayedValue(const FrameStore& s, OptionFunction quantity, int x, int y) {
  switch (quantity) {
    case OptionFunction::Max: return At(s.MaxFrame, x, y);
    case OptionFunction::Min: return At(s.MinFrame, x, y);
    case OptionFunction::Delta: {
      // The subtraction runs in 64 bits because it can exceed 32: INT32_MAX minus -1 is
      // 2147483648, which the next line caps at INT32_MAX.
      const int64_t d = int64_t(At(s.MaxFrame, x, y)) - At(s.MinFrame, x, y);
      return int32_t(std::min<int64_t>(d < 0 ? -d : d, INT32_MAX));
    }
    case OptionFunction::Signal:
      return int32_t(std::clamp<int64_t>(int64_t(At(s.RefFrame, x, y)) - At(s.NodeFrame, x, y), INT32_MIN, INT32_MAX));
    case OptionFunction::None: break;
  }
  return At(s.NodeFrame, x, y);
}

void DisplayedMatrix(const FrameStore& store, OptionFunction quantity, int columns, int rows,
                     std::vector<int32_t>& out) {
  // Nodes count from 1, so 129 is the last index in a side of 130. The clamped column count is
  // also the row stride of the output.
  columns = std::clamp(columns, 0, kMatrixSide - 1);
  rows = std::clamp(rows, 0, kMatrixSide - 1);
  out.resize(size_t(columns) * size_t(rows));
  for (int y = 1; y <= rows; ++y)
    for (int x = 1; x <= columns; ++x)
      out[size_t(x - 1) + size_t(y - 1) * size_t(columns)] = DisplayedValue(store, quantity, x, y);
}

int32_t ScaleNumber(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  int32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be one number that fits: "12a", "+5" and "99999999999" all give 0.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

ValueAxis ValueAxisFor(bool autoScale, std::string_view minText, std::string_view maxText,
                       const std::vector<int32_t>& displayed) {
  ValueAxis a;
  if (!autoScale) {
    a.automatic = false;
    a.minimum = ScaleNumber(minText);
    a.maximum = ScaleNumber(maxText);
    if (a.maximum < a.minimum) std::swap(a.minimum, a.maximum);
    return a;
  }
  if (displayed.empty()) return a;
  int64_t sum = 0;
  int32_t lo = displayed.front(), hi = displayed.front();
  for (int32_t v : displayed) {
    sum += v;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const int64_t average = sum / int64_t(displayed.size());
  // Example: 95, 100 and 108 average 101, so the axis is fixed at 81 to 121. With 130 in place of
  // 108 the average is 108, and 130 lies above 128, so the axis stays automatic.
  if (lo >= average - 20 && hi <= average + 20) {
    a.automatic = false;
    a.minimum = int32_t(average - 20);
    a.maximum = int32_t(average + 20);
  }
  return a;
}

int WheelZoom(int zoom, int delta) {
  // The last step is shortened to land on the limit: 198 goes to 200, not 202.
  if (delta < 0) return zoom < 200 ? std::min(200, zoom + 4) : zoom;
  if (delta > 0) return zoom > 40 ? std::max(40, zoom - 4) : zoom;
  return zoom;
}

int MarkFontSize(int screenWidth, int channels, bool wide, bool playMode) {
  static constexpr int kTable[4][6] = {
      {14, 10, 8, 7, 7, 7},
      {20, 12, 10, 8, 7, 7},
      {20, 18, 12, 10, 8, 7},
      {18, 18, 18, 14, 10, 8},
  };
  const int row = screenWidth >= 1920 ? 3 : screenWidth >= 1280 ? 2 : screenWidth >= 1024 ? 1 : 0;
  const int column = channels <= 20 ? 0 : channels <= 30 ? 1 : channels <= 40 ? 2 : channels <= 50 ? 3 : channels <= 60 ? 4 : 5;
  // Example: 1920 pixels and 45 channels give 14, so 11 for narrow data, and 6 raised to 7 for
  // wide. Play mode subtracts after the floor, so it can reach 5.
  int size = std::max(7, kTable[row][column] - (wide ? 8 : 3));
  if (playMode) size -= 2;
  return size;
}

bool PaintPacer::Arrived(int64_t nowMs) {
  // With a period of 16 and a paint at 100, a frame at 110 is held until 116. The initial last_
  // lies so far back that the first frame paints at once, and halving INT64_MIN keeps this
  // subtraction from overflowing.
  if (nowMs - last_ >= period_) {
    Painted(nowMs);
    return true;
  }
  held_ = true;
  return false;
}

void PaintPacer::Painted(int64_t nowMs) {
  // The period restarts from the actual paint time, so a late paint also delays the next one.
  last_ = nowMs;
  held_ = false;
}

}  // namespace tavrin::capview2
