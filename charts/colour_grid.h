#pragma once
// A colour grid: cells coloured on the capacitance scale, each with its value as a mark, under
// a title and between a bottom and a left axis. A grid holds one or more series; each series has
// its own colour scale over its own values (the node matrix, a key column, a self strip with its
// two extreme cells). Cells are drawn into an image and scaled; marks are copied from a glyph
// atlas rendered once per font size, so a 127 × 127 grid with marks paints in milliseconds.

#include <QImage>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "charts/palette.h"

namespace tavrin::charts {

// A rectangle of cells: cell (x0 + i, y0 + j) holds values[i + j·columns] (cells from 1).
struct GridBlock {
  int x0 = 1, y0 = 1, columns = 0, rows = 0;
  std::vector<int32_t> values;
};
struct GridSeries {
  std::vector<GridBlock> blocks;
  // A colour scale over lo..hi instead of the series' own extremes.
  bool fixedRange = false;
  int32_t lo = 0, hi = 0;
  // Or a colour table of its own: entry i for the values lo + i·tableStep.
  std::vector<uint32_t> table;
  double tableStep = 1;
};

class GlyphAtlas;

class ColourGrid : public QWidget {
 public:
  explicit ColourGrid(QWidget* parent = nullptr);
  ~ColourGrid() override;

  void SetColours(uint32_t startRgb, uint32_t endRgb);
  // The axes run over 1..columns and 1..rows.
  void SetArea(int columns, int rows);
  void SetSeries(std::vector<GridSeries> series);
  void Clear();
  void SetTitle(const QString& title);
  void SetMarks(bool on, int pointSize);
  void SetSwap(bool swapX, bool swapY);
  // Full screen: no axes, no title, no margins.
  void SetBare(bool bare);

  const std::vector<GridSeries>& Series() const { return series_; }
  int Columns() const { return columns_; }
  int Rows() const { return rows_; }
  const QString& Title() const { return title_; }
  // The preferred mark size; the size the last drawing used (smaller where the cells are small,
  // 0 where no legible size fits and the marks were left out).
  int MarkPointSize() const { return markSize_; }
  int ShownMarkSize() const { return shownMarkSize_; }
  static constexpr int kLeastLegibleMark = 6;
  bool MarksOn() const { return marks_; }
  bool SwapX() const { return swapX_; }
  bool SwapY() const { return swapY_; }
  const Palette& SeriesPalette(size_t series) const { return palettes_.at(series); }
  // Where cell (x, y) lands in the widget (empty when outside the area).
  QRect CellRect(int x, int y) const;
  // The whole chart as the widget paints it, at any size.
  QImage Render(QSize size) const;

  std::function<void()> onDoubleClick;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;

 private:
  QRect PlotRect(QSize size) const;
  int FittingMarkSize(QRect plot) const;
  QRect CellRectIn(QRect plot, int x, int y) const;
  void Invalidate();

  uint32_t start_ = 0xFFFFFF, end_ = 0xFF00FF;
  int columns_ = 0, rows_ = 0;
  std::vector<GridSeries> series_;
  std::vector<Palette> palettes_;
  QString title_;
  bool marks_ = true, swapX_ = false, swapY_ = false, bare_ = false;
  int markSize_ = 10;
  mutable int shownMarkSize_ = 0;
  mutable std::unique_ptr<GlyphAtlas> atlas_;
  mutable QImage cache_;
  mutable bool dirty_ = true;
};

}  // namespace tavrin::charts
