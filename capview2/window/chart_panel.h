#pragma once
// The chart area of CapView V2: line data as bar and line charts (X over Y), all-node data as a
// colour grid with value marks (with the key column) or as a 3-D surface, and the two self
// strips of the mutual-and-self data types. It draws what the "Option Function" items ask for
// from the matrices it was last given, so switching an item redraws at once.

#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

#include "capview2/acquisition.h"
#include "capview2/display.h"
#include "capview2/record_reader.h"

class QChartView;
class QStackedWidget;
class QGridLayout;
class QLabel;

namespace tavrin::charts {
class ColourGrid;
class SurfaceView;
}  // namespace tavrin::charts

namespace tavrin::capview2 {

struct ChartMode {
  bool lineData = false;
  bool microShort = false;
  std::string title;       // the "Sensing Method" item text
  int columns = 0, rows = 0;  // node area
  bool selfStrips = false;
  int keys = 0;            // key column cells (all-node data)
  int lineX = 0, lineY = 0, lineKeys = 0;
  bool wideAxis = false;   // line data: value axis to 4096
};

class LineChart;

class ChartPanel : public QWidget {
 public:
  ChartPanel(uint32_t startRgb, uint32_t endRgb, QWidget* parent = nullptr);
  ~ChartPanel() override;

  void SetMode(const ChartMode& mode);
  const ChartMode& Mode() const { return mode_; }
  void SetOptions(const ChartOptions& options);
  const ChartOptions& Options() const { return options_; }
  void SetScaleTexts(const std::string& minText, const std::string& maxText);
  void SetZoom(int percent);
  int Zoom() const;
  void SetMarkSize(int pointSize);
  // The chart's title until the next SetMode (an option change keeps it).
  void SetTitle(const std::string& title);
  // The banner over the chart (empty: hidden).
  void SetBanner(const std::string& text);
  std::string Banner() const;
  // Full screen: the grid without axes, title and margins.
  void SetBare(bool bare);

  // A live all-node frame: the store is kept and redrawn when an option changes.
  void ShowFrame(const FrameStore* store, const std::array<ExtremePair, kExtremePairs>& extremes);
  // A played frame: the palette runs over the recorded AN extremes; `quantity` other than None
  // draws from `store` (the record played through the analysis up to this frame).
  void ShowRecordFrame(const RecordFrame& frame, const FrameStore* store);
  void ShowLines(const LineData& lines);
  void Clear();
  // The chart area as it is drawn now.
  QImage Grab();
  // The line charts (X or Y) as drawn: the value axis's top, bar i (0-based), the bars' colour.
  int LineAxisTop(bool x) const;
  double LineBar(bool x, int index) const;
  uint32_t LineBarColour(bool x) const;

  charts::ColourGrid* Grid() const { return grid_; }
  charts::SurfaceView* Surface() const { return surface_; }
  charts::ColourGrid* StripX() const { return stripX_; }
  charts::ColourGrid* StripY() const { return stripY_; }
  std::function<void()> onDoubleClick;  // running-extremes reset

 private:
  void Layout();
  void Redraw();
  void DrawMatrix(const std::vector<int32_t>& values, int columns, int rows, std::optional<std::pair<int32_t, int32_t>> range,
                  std::vector<int32_t> keys);
  void DrawStrip(charts::ColourGrid* strip, bool vertical, const std::vector<int32_t>& values, ExtremePair extremes);
  void DrawLines();

  uint32_t start_, end_;
  ChartMode mode_;
  ChartOptions options_;
  std::string minText_ = "0", maxText_ = "255";
  std::string title_;
  QLabel* banner_ = nullptr;
  QStackedWidget* chart1_ = nullptr;
  charts::ColourGrid* grid_ = nullptr;
  charts::SurfaceView* surface_ = nullptr;
  charts::ColourGrid* stripX_ = nullptr;
  charts::ColourGrid* stripY_ = nullptr;
  std::unique_ptr<LineChart> lineX_, lineY_;
  QGridLayout* layout_ = nullptr;

  // What was last drawn, kept for the option items.
  const FrameStore* store_ = nullptr;
  std::array<ExtremePair, kExtremePairs> extremes_{};
  std::optional<RecordFrame> record_;
  const LineData* lines_ = nullptr;
  std::vector<int32_t> scratch_;
};

}  // namespace tavrin::capview2
