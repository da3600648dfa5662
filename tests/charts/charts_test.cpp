// The capacitance charts: the colour scale's steps, the grid's cells, marks and directions, the
// surface's turning and value axis, and the round buttons' pictures and circle.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPainter>
#include <filesystem>

#include "charts/colour_grid.h"
#include "charts/palette.h"
#include "charts/round_button.h"
#include "charts/surface_view.h"

namespace tavrin::charts {
namespace {

// Written without alpha, which Centre masks off the pixels so that the two compare equal.
constexpr uint32_t kWhite = 0xFFFFFF, kMagenta = 0xFF00FF;

// A span of up to 256 gets one step per unit, both ends counted, and at least 5 steps: 100 to 110
// makes 11. A wider span is split into 256 steps, so 0 to 257 has steps of 257 / 256. When lo
// equals hi only the low colour is checked, as one value can't have both.
TEST(Palette, UnitStepsUpTo256AtLeastFiveElse256Steps) {
  const struct {
    int32_t lo, hi;
    int steps;
    double step;
  } cases[] = {{100, 100, 5, 1}, {100, 102, 5, 1}, {100, 110, 11, 1}, {0, 256, 257, 1}, {0, 257, 256, 257 / 256.0},
               {-1000, 3000, 256, 4000 / 256.0}};
  for (const auto& c : cases) {
    const Palette p(c.lo, c.hi, kWhite, kMagenta);
    EXPECT_EQ(p.Steps(), c.steps) << c.lo << ".." << c.hi;
    EXPECT_DOUBLE_EQ(p.Step(), c.step);
    EXPECT_EQ(p.Colour(c.lo), kWhite);
    if (c.hi > c.lo) {
      EXPECT_EQ(p.Colour(c.hi), kMagenta) << c.lo << ".." << c.hi;
    }
    EXPECT_EQ(p.Colour(c.lo - 50), kWhite);   // outside: the nearest end
    EXPECT_EQ(p.Index(c.hi + 5000), p.Steps() - 1);
  }
  // Neighbouring units get neighbouring colours.
  const Palette p(0, 100, kWhite, kMagenta);
  EXPECT_NE(p.Colour(50), p.Colour(51));
}

// Without a fixed range lo and hi stay 0, and the scale comes from the values in the blocks.
GridSeries Series(std::vector<GridBlock> blocks, bool fixed = false, int32_t lo = 0, int32_t hi = 0) {
  GridSeries s;
  s.blocks = std::move(blocks);
  s.fixedRange = fixed;
  s.lo = lo;
  s.hi = hi;
  return s;
}

QRgb Centre(const QImage& img, QRect r) { return img.pixel(r.center()) & 0xFFFFFF; }

TEST(ColourGrid, CellsTakeTheirColourMarksAndDirections) {
  ColourGrid g;
  g.resize(400, 300);
  g.SetArea(4, 3);
  g.SetMarks(false, 10);
  std::vector<int32_t> v(12);
  for (int i = 0; i < 12; ++i) v[size_t(i)] = 100 + i * 10;  // (1,1) lowest, (4,3) highest
  g.SetSeries({Series({GridBlock{1, 1, 4, 3, v}})});
  QImage img = g.Render(g.size());
  EXPECT_EQ(Centre(img, g.CellRect(1, 1)), kWhite);
  EXPECT_EQ(Centre(img, g.CellRect(4, 3)), kMagenta);
  EXPECT_LT(g.CellRect(1, 1).left(), g.CellRect(4, 1).left());
  EXPECT_GT(g.CellRect(1, 1).top(), g.CellRect(1, 3).top());  // the left axis grows upwards
  // Swapping both axes moves the cells, not their colours: the highest value is still found at (4,
  // 3), now in the opposite corner.
  g.SetSwap(true, true);
  img = g.Render(g.size());
  EXPECT_GT(g.CellRect(1, 1).left(), g.CellRect(4, 1).left());
  EXPECT_LT(g.CellRect(1, 1).top(), g.CellRect(1, 3).top());
  EXPECT_EQ(Centre(img, g.CellRect(4, 3)), kMagenta);

  // Marks: dark pixels inside the cell, drawn only when asked for.
  auto darkPixels = [](const QImage& image, QRect r) {
    // qGray is 255 for white and 127 for magenta, so with a threshold of 100 neither end colour
    // counts, only the dark mark.
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) n += qGray(image.pixel(x, y)) < 100;
    return n;
  };
  EXPECT_EQ(darkPixels(img, g.CellRect(2, 2)), 0);
  g.SetMarks(true, 12);
  img = g.Render(g.size());
  EXPECT_GT(darkPixels(img, g.CellRect(2, 2)), 10);
  EXPECT_EQ(g.ShownMarkSize(), 12);
  // A mark too wide for its cell at every legible size is left out (never drawn into the
  // neighbours); a narrower one takes the largest size that fits.
  g.SetArea(40, 3);
  // Forty columns in 400 pixels leave at most 10 pixels for a cell, too few for the eight
  // characters of -1234567. A shown size of 0 means that no mark is drawn.
  std::vector<int32_t> wide(40 * 3, -1234567);
  g.SetSeries({Series({GridBlock{1, 1, 40, 3, wide}})});
  img = g.Render(QSize(400, 300));
  EXPECT_EQ(g.ShownMarkSize(), 0);
  EXPECT_EQ(darkPixels(img, g.CellRect(5, 2)), 0);
  // One digit fits, though not at the size of 12 asked for above. All values are equal, so the
  // cells have one flat colour and dark pixels can come only from the marks.
  g.SetSeries({Series({GridBlock{1, 1, 40, 3, std::vector<int32_t>(40 * 3, 7)}})});
  img = g.Render(QSize(400, 300));
  EXPECT_GE(g.ShownMarkSize(), ColourGrid::kLeastLegibleMark);
  EXPECT_LT(g.ShownMarkSize(), 12);
  EXPECT_GT(darkPixels(img, g.CellRect(5, 2)), 0);
}

// The blocks of one series share a scale, and each series has its own. The strip runs from 10 to
// 30 and the keys from 5000 to 6000; on a common scale the strip's maximum would look almost
// white.
TEST(ColourGrid, SeriesHaveTheirOwnScaleAndEmptyCellsStayWhite) {
  ColourGrid g;
  g.resize(300, 300);
  g.SetMarks(false, 8);
  g.SetArea(3, 25);
  // The strip is two blocks in column 1, rows 1 to 3 and 23 to 24, so row 10 has no value and must
  // stay white.
  const GridSeries strip = Series({GridBlock{1, 1, 1, 3, {10, 20, 30}}, GridBlock{1, 23, 1, 2, {30, 10}}});
  const GridSeries keys = Series({GridBlock{2, 1, 1, 2, {5000, 6000}}});
  const GridSeries fixed = Series({GridBlock{3, 1, 1, 2, {50, 60}}}, true, 0, 100);
  g.SetSeries({strip, keys, fixed});
  const QImage img = g.Render(g.size());
  EXPECT_EQ(Centre(img, g.CellRect(1, 1)), kWhite);
  EXPECT_EQ(Centre(img, g.CellRect(1, 23)), kMagenta);  // the strip's maximum cell
  EXPECT_EQ(Centre(img, g.CellRect(2, 1)), kWhite);     // the keys' own scale
  EXPECT_EQ(Centre(img, g.CellRect(2, 2)), kMagenta);
  EXPECT_EQ(Centre(img, g.CellRect(1, 10)), kWhite);    // no cell
  // A fixed range: 60 of 0..100 is neither end.
  EXPECT_NE(Centre(img, g.CellRect(3, 2)), kMagenta);
  // On an automatic scale 60 would be the maximum of this series and come out magenta.
  EXPECT_NE(Centre(img, g.CellRect(3, 2)), kWhite);
}

TEST(SurfaceView, DrawsTurnsAndKeepsItsValueAxis) {
  SurfaceView s;
  s.resize(400, 300);
  std::vector<int32_t> v(20 * 12, 200);
  v[5 + 6 * 20] = 300;  // a finger
  s.SetData(20, 12, v);
  // The automatic axis takes its ends from the data: 200 on the flat part, 300 at the raised
  // point.
  EXPECT_TRUE(s.AxisAutomatic());
  EXPECT_EQ(s.AxisMinimum(), 200);
  EXPECT_EQ(s.AxisMaximum(), 300);
  // The two ends may come in either order: given 900 and 100, the axis still has its minimum at
  // 100.
  s.SetValueAxis(false, 900, 100);
  EXPECT_EQ(s.AxisMinimum(), 100);
  EXPECT_EQ(s.AxisMaximum(), 900);
  const QImage a = s.Render(s.size());
  int coloured = 0;
  for (int y = 0; y < a.height(); y += 2)
    for (int x = 0; x < a.width(); x += 2) coloured += (a.pixel(x, y) & 0xFFFFFF) != kWhite;
  EXPECT_GT(coloured, 2000);
  s.SetRotation(s.Yaw() + 90, s.Pitch());
  EXPECT_NE(s.Render(s.size()), a);
  s.SetZoom(200);
  EXPECT_EQ(s.Zoom(), 200);
  // Too few rows for a surface: nothing but the title, no crash.
  s.SetData(1, 1, {5});
  s.Render(QSize(10, 10));
}

TEST(RoundButton, FourPicturesAndOnlyTheCircleCounts) {
  // The button is 36 across, so its circle has the centre (18, 18) and a radius of at most 18. The
  // point (1, 1) lies about 24 from the centre, inside the widget but outside the circle.
  RoundButton b(ButtonSymbol::Play, 36);
  int clicks = 0;
  QObject::connect(&b, &QAbstractButton::clicked, [&] { ++clicks; });
  for (int s = 0; s < 4; ++s)
    for (int t = s + 1; t < 4; ++t)
      EXPECT_NE(b.Picture(RoundButton::State(s)).toImage(), b.Picture(RoundButton::State(t)).toImage());
  EXPECT_EQ(b.Shown(), RoundButton::Normal);
  QMouseEvent move(QEvent::MouseMove, QPointF(18, 18), QPointF(18, 18), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&b, &move);
  EXPECT_EQ(b.Shown(), RoundButton::Hover);
  QMouseEvent corner(QEvent::MouseMove, QPointF(1, 1), QPointF(1, 1), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&b, &corner);
  EXPECT_EQ(b.Shown(), RoundButton::Normal);  // the corner is outside the circle
  // Reads the state before the release is sent, as the release would end the pressed look.
  auto press = [&](QPointF at) {
    QMouseEvent down(QEvent::MouseButtonPress, at, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&b, &down);
    const auto shown = b.Shown();
    QMouseEvent up(QEvent::MouseButtonRelease, at, at, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&b, &up);
    return shown;
  };
  EXPECT_EQ(press(QPointF(18, 18)), RoundButton::Pressed);
  press(QPointF(1, 1));
  // The press at the centre gives the one click; the press in the corner must add none.
  EXPECT_EQ(clicks, 1);
  b.setEnabled(false);
  EXPECT_EQ(b.Shown(), RoundButton::Disabled);
}

}  // namespace
}  // namespace tavrin::charts
