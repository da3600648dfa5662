/*
 * Turns blocks of integer values into a cached picture of coloured cells, with digits and axes
 * drawn on top. Setters store their input and mark the cache stale; the next paint calls Render
 * once and later paints copy the image. SetSeries builds one palette per series, so the two lists
 * share an index that Render relies on. Cell filling, marks and axis labels all use the same edge
 * arithmetic, which keeps them aligned at any size.
 */
#include "charts/colour_grid.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tavrin::charts {

// The digits and the minus sign of one font size as coverage masks, blended straight into the
// chart image.
class GlyphAtlas {
 public:
  // Draws each character once in black on transparent, so the alpha channel alone records how much
  // ink covers each pixel. Slots 0 to 9 hold the digits and slot 10 the minus sign.
  explicit GlyphAtlas(int pointSize) : size_(pointSize) {
    QFont font("DejaVu Sans");
    font.setPointSize(std::max(1, pointSize));
    const QFontMetrics fm(font);
    height_ = fm.height();
    for (int i = 0; i < 11; ++i) {
      const QChar c = i == 10 ? QChar('-') : QChar('0' + i);
      Glyph& g = glyphs_[size_t(i)];
      g.width = std::max(1, fm.horizontalAdvance(c));
      QImage img(g.width, height_, QImage::Format_ARGB32_Premultiplied);
      img.fill(Qt::transparent);
      QPainter p(&img);
      p.setFont(font);
      p.setPen(Qt::black);
      p.drawText(0, fm.ascent(), QString(c));
      p.end();
      g.alpha.resize(size_t(g.width) * size_t(height_));
      for (int y = 0; y < height_; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < g.width; ++x) g.alpha[size_t(y) * size_t(g.width) + size_t(x)] = uint8_t(qAlpha(line[x]));
      }
    }
  }
  int PointSize() const { return size_; }

  // Draws the value centred in `cell`, clipped to it and to the image.
  void Draw(QImage& image, QRect cell, int32_t value) const {
    // An int32_t needs at most 11 characters, sign included. to_chars writes no terminator, so the
    // loops run up to the returned end.
    char text[16];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    if (ec != std::errc()) return;
    int width = 0;
    for (const char* c = text; c < end; ++c) width += glyphs_[Slot(*c)].width;
    const QRect clip = cell.intersected(image.rect());
    if (clip.isEmpty()) return;
    // A mark larger than its cell starts left of or above it; the clipping below then cuts both
    // sides evenly.
    int x = cell.left() + (cell.width() - width) / 2;
    const int top = cell.top() + (cell.height() - height_) / 2;
    for (const char* c = text; c < end; ++c) {
      const Glyph& g = glyphs_[Slot(*c)];
      // QRect::right() and bottom() are inclusive, hence the + 1 for these half-open bounds.
      const int x0 = std::max(x, clip.left()), x1 = std::min(x + g.width, clip.right() + 1);
      const int y0 = std::max(top, clip.top()), y1 = std::min(top + height_, clip.bottom() + 1);
      for (int y = y0; y < y1; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        const uint8_t* a = g.alpha.data() + size_t(y - top) * size_t(g.width);
        for (int px = x0; px < x1; ++px) {
          // Black ink only darkens what is there: with coverage 55, keep is 200 and a channel of
          // 128 becomes 128 * 200 / 255 = 100.
          const unsigned keep = 255u - a[px - x];
          if (keep == 255u) continue;
          const QRgb d = line[px];
          line[px] = qRgb(int(qRed(d) * keep / 255u), int(qGreen(d) * keep / 255u), int(qBlue(d) * keep / 255u));
        }
      }
      x += g.width;
    }
  }

 private:
  struct Glyph {
    int width = 0;
    std::vector<uint8_t> alpha;
  };
  static size_t Slot(char c) { return c == '-' ? 10 : size_t(c - '0'); }
  int size_;
  int height_ = 0;
  std::array<Glyph, 11> glyphs_;
};

ColourGrid::ColourGrid(QWidget* parent) : QWidget(parent) {
  setMinimumSize(60, 40);
  // Render fills the whole widget area, so Qt need not erase the background before a paint.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// Defined here because the unique_ptr member needs the complete GlyphAtlas type to destroy it.
ColourGrid::~ColourGrid() = default;

void ColourGrid::Invalidate() {
  dirty_ = true;
  update();
}

void ColourGrid::SetColours(uint32_t startRgb, uint32_t endRgb) {
  start_ = startRgb & 0xFFFFFF;
  end_ = endRgb & 0xFFFFFF;
  // The palettes hold finished colours, so they are rebuilt by passing the series through
  // SetSeries again. Series with their own table keep their colours.
  SetSeries(std::move(series_));
}

void ColourGrid::SetArea(int columns, int rows) {
  columns_ = std::max(0, columns);
  rows_ = std::max(0, rows);
  Invalidate();
}

void ColourGrid::SetSeries(std::vector<GridSeries> series) {
  series_ = std::move(series);
  // Exactly one palette must be added per series, in order, including on the early continue.
  palettes_.clear();
  for (const GridSeries& s : series_) {
    if (!s.table.empty()) {
      palettes_.emplace_back(s.lo, s.tableStep, s.table);
      continue;
    }
    int32_t lo = s.lo, hi = s.hi;
    // Without a usable fixed range the search starts inverted, so the first value sets both ends.
    // A series with no values stays inverted and falls back to a palette over 0..0.
    if (!s.fixedRange || s.lo > s.hi) {
      lo = INT32_MAX;
      hi = INT32_MIN;
    }
    for (const GridBlock& b : s.blocks)
      if (!s.fixedRange || s.lo > s.hi)
        for (int32_t v : b.values) {
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
    palettes_.push_back(lo <= hi ? Palette(lo, hi, start_, end_) : Palette(0, 0, start_, end_));
  }
  Invalidate();
}

void ColourGrid::Clear() { SetSeries({}); }

void ColourGrid::SetTitle(const QString& title) {
  title_ = title;
  Invalidate();
}

void ColourGrid::SetMarks(bool on, int pointSize) {
  marks_ = on;
  markSize_ = std::max(1, pointSize);
  Invalidate();
}

void ColourGrid::SetSwap(bool swapX, bool swapY) {
  swapX_ = swapX;
  swapY_ = swapY;
  Invalidate();
}

void ColourGrid::SetBare(bool bare) {
  bare_ = bare;
  Invalidate();
}

// Leaves room for the axis labels and the title. The left margin is measured on the larger of the
// two counts, and the bottom margin holds one line of text. In bare mode the cells get the full
// size.
QRect ColourGrid::PlotRect(QSize size) const {
  QRect r(QPoint(0, 0), size);
  if (bare_) return r;
  const QFontMetrics fm(font());
  const int left = fm.horizontalAdvance(QString::number(std::max(columns_, rows_))) + 10;
  const int top = title_.isEmpty() ? 4 : fm.height() + 8;
  return r.adjusted(left + 4, top, -4, -(fm.height() + 8));
}

QRect ColourGrid::CellRectIn(QRect plot, int x, int y) const {
  if (x < 1 || y < 1 || x > columns_ || y > rows_) return {};
  const int col = swapX_ ? columns_ - x : x - 1;
  // The left axis grows upwards unless it is swapped.
  const int row = swapY_ ? y - 1 : rows_ - y;
  // Both edges come from the same formula, so neighbours meet without gaps or overlap: 3 columns
  // over 100 pixels have edges at 0, 33, 66 and 100. The 64-bit product keeps large sizes from
  // overflowing.
  const int l = plot.left() + int(int64_t(col) * plot.width() / columns_);
  const int r = plot.left() + int(int64_t(col + 1) * plot.width() / columns_);
  const int t = plot.top() + int(int64_t(row) * plot.height() / rows_);
  const int b = plot.top() + int(int64_t(row + 1) * plot.height() / rows_);
  // The corner points are inclusive, hence the - 1. A cell squeezed to no pixels gives an empty
  // rectangle, which the mark loop skips.
  return QRect(QPoint(l, t), QPoint(r - 1, b - 1));
}

QRect ColourGrid::CellRect(int x, int y) const { return CellRectIn(PlotRect(size()), x, y); }

QImage ColourGrid::Render(QSize size) const {
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::white);
  const QRect plot = PlotRect(size);
  QPainter p(&image);
  if (columns_ > 0 && rows_ > 0 && plot.width() > 0 && plot.height() > 0) {
    // Cells: one pixel each, scaled without smoothing.
    QImage cells(columns_, rows_, QImage::Format_RGB32);
    cells.fill(Qt::white);
    // Later series and blocks overwrite earlier ones where they overlap, and cells without a value
    // stay white. Values missing from a short block and cells outside the area are skipped.
    for (size_t s = 0; s < series_.size(); ++s)
      for (const GridBlock& b : series_[s].blocks)
        for (int j = 0; j < b.rows; ++j)
          for (int i = 0; i < b.columns; ++i) {
            const size_t k = size_t(i) + size_t(j) * size_t(b.columns);
            const int x = b.x0 + i, y = b.y0 + j;
            if (k >= b.values.size() || x < 1 || y < 1 || x > columns_ || y > rows_) continue;
            // Must match the mapping in CellRectIn, or marks would land on other cells. With 5
            // columns, x = 2 goes to column 1, or to column 3 when swapped.
            const int col = swapX_ ? columns_ - x : x - 1;
            const int row = swapY_ ? y - 1 : rows_ - y;
            cells.setPixel(col, row, 0xFF000000u | palettes_[s].Colour(b.values[k]));
          }
    // Each cell exactly on the rectangle CellRect gives it.
    for (int row = 0; row < rows_; ++row) {
      const int t = plot.top() + int(int64_t(row) * plot.height() / rows_);
      const int bt = plot.top() + int(int64_t(row + 1) * plot.height() / rows_);
      const auto* src = reinterpret_cast<const QRgb*>(cells.constScanLine(row));
      for (int y = t; y < bt; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int col = 0; col < columns_; ++col) {
          const int l = plot.left() + int(int64_t(col) * plot.width() / columns_);
          const int r = plot.left() + int(int64_t(col + 1) * plot.width() / columns_);
          std::fill(line + l, line + r, src[col]);
        }
      }
    }
    const int markSize = marks_ ? FittingMarkSize(plot) : 0;
    // Render is const but records this in a mutable member, so rendering at another size also
    // changes what ShownMarkSize reports.
    shownMarkSize_ = markSize;
    if (markSize > 0) {
      // The atlas survives between renderings and is rebuilt only when the fitted size changes.
      if (!atlas_ || atlas_->PointSize() != markSize) atlas_ = std::make_unique<GlyphAtlas>(markSize);
      for (const GridSeries& s : series_)
        for (const GridBlock& b : s.blocks)
          for (int j = 0; j < b.rows; ++j)
            for (int i = 0; i < b.columns; ++i) {
              const size_t k = size_t(i) + size_t(j) * size_t(b.columns);
              if (k >= b.values.size()) continue;
              const QRect cell = CellRectIn(plot, b.x0 + i, b.y0 + j);
              if (!cell.isEmpty()) atlas_->Draw(image, cell, b.values[k]);
            }
    }
  }
  if (!bare_) {
    const QFontMetrics fm(font());
    p.setPen(QColor(0x80, 0x80, 0x80));
    // The outline lies one pixel outside the plot on each side, so it covers no cell.
    p.drawRect(plot.adjusted(-1, -1, 0, 0));
    p.setPen(Qt::black);
    if (!title_.isEmpty()) p.drawText(QRect(0, 2, size.width(), fm.height() + 4), Qt::AlignHCenter, title_);
    if (columns_ > 0 && rows_ > 0) {
      // Axis labels at every stride-th channel so they never overlap.
      const double cw = double(plot.width()) / columns_, ch = double(plot.height()) / rows_;
      const int labelW = fm.horizontalAdvance(QString::number(columns_)) + 6;
      // A 30-pixel label over 8-pixel cells gives ceil(3.75) = 4, so channels 1, 5, 9 and so on
      // are labelled. The 0.1 floor prevents a division by zero when the plot has no width.
      const int sx = std::max(1, int(std::ceil(labelW / std::max(cw, 0.1))));
      const int sy = std::max(1, int(std::ceil((fm.height() + 2) / std::max(ch, 0.1))));
      for (int x = 1; x <= columns_; x += sx) {
        const QRect c = CellRectIn(plot, x, 1);
        p.drawText(QRect(c.center().x() - labelW, plot.bottom() + 3, 2 * labelW, fm.height()), Qt::AlignHCenter,
                   QString::number(x));
      }
      for (int y = 1; y <= rows_; y += sy) {
        const QRect c = CellRectIn(plot, 1, y);
        p.drawText(QRect(0, c.center().y() - fm.height() / 2, plot.left() - 5, fm.height()),
                   Qt::AlignRight | Qt::AlignVCenter, QString::number(y));
      }
    }
  }
  return image;
}

int ColourGrid::FittingMarkSize(QRect plot) const {
  if (columns_ <= 0 || rows_ <= 0) return 0;
  // The widest mark: the most digits (and a sign) among the values drawn.
  int digits = 1;
  bool negative = false;
  for (const GridSeries& s : series_)
    for (const GridBlock& b : s.blocks)
      for (int32_t v : b.values) {
        negative = negative || v < 0;
        int d = 1;
        // Widened to 64 bits first, because the magnitude of INT32_MIN does not fit in 32. For
        // -128 this counts 3 digits, and the sign is added separately.
        for (int64_t a = std::llabs(int64_t(v)); a >= 10; a /= 10) ++d;
        digits = std::max(digits, d);
      }
  const int cellW = plot.width() / columns_, cellH = plot.height() / rows_;
  // The preferred size, made smaller until the mark fits its cell; none below a legible size.
  for (int size = markSize_; size >= kLeastLegibleMark; --size) {
    QFont font("DejaVu Sans");
    font.setPointSize(size);
    const QFontMetrics fm(font);
    const int w = digits * fm.horizontalAdvance(QChar('0')) + (negative ? fm.horizontalAdvance(QChar('-')) : 0);
    // Two pixels of the cell width stay free beside the mark. The height test uses the ascent
    // alone, since digits do not descend below the baseline.
    if (w + 2 <= cellW && fm.ascent() <= cellH) return size;
  }
  return 0;
}

void ColourGrid::paintEvent(QPaintEvent*) {
  // The size comparison also covers the first paint, when the cache is still empty.
  if (dirty_ || cache_.size() != size()) {
    cache_ = Render(size());
    dirty_ = false;
  }
  QPainter p(this);
  p.drawImage(0, 0, cache_);
}

void ColourGrid::resizeEvent(QResizeEvent*) { dirty_ = true; }

void ColourGrid::mouseDoubleClickEvent(QMouseEvent*) {
  if (onDoubleClick) onDoubleClick();
}

}  // namespace tavrin::charts
