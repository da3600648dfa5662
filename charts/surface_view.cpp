/*
 * Turns a matrix of integers into a shaded, rotatable 3-D picture on white. The setters store
 * their value and ask for a repaint; those that change data, colours or axis go through Refit
 * first, so the axis range and the palette stay in step with the matrix. Painting runs one way:
 * paintEvent asks Render for an image of the widget's size, and Render projects the nodes, sorts
 * the quads and fills them. Mouse drags feed back through SetRotation.
 */
#include "charts/surface_view.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavrin::charts {

SurfaceView::SurfaceView(QWidget* parent) : QWidget(parent) {
  setMinimumSize(60, 40);
  // Qt can skip clearing the background because Render fills its whole image, which covers the
  // widget.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void SurfaceView::SetColours(uint32_t startRgb, uint32_t endRgb) {
  start_ = startRgb & 0xFFFFFF;
  end_ = endRgb & 0xFFFFFF;
  Refit();
}

void SurfaceView::SetData(int columns, int rows, std::vector<int32_t> values) {
  columns_ = std::max(0, columns);
  rows_ = std::max(0, rows);
  values_ = std::move(values);
  // A short vector is padded with zeros and a long one cut, so Render can index column + row *
  // columns without further checks.
  values_.resize(size_t(columns_) * size_t(rows_));
  Refit();
}

void SurfaceView::SetValueAxis(bool automatic, int32_t minimum, int32_t maximum) {
  automatic_ = automatic;
  fixedMin_ = std::min(minimum, maximum);
  fixedMax_ = std::max(minimum, maximum);
  Refit();
}

void SurfaceView::Refit() {
  if (automatic_) {
    axisMin_ = values_.empty() ? 0 : *std::min_element(values_.begin(), values_.end());
    axisMax_ = values_.empty() ? 0 : *std::max_element(values_.begin(), values_.end());
  } else {
    axisMin_ = fixedMin_;
    axisMax_ = fixedMax_;
  }
  palette_ = Palette(axisMin_, axisMax_, start_, end_);
  update();
}

void SurfaceView::SetZoom(int percent) {
  zoom_ = std::clamp(percent, 10, 400);
  update();
}

void SurfaceView::SetRotation(double yawDegrees, double pitchDegrees) {
  yaw_ = std::fmod(yawDegrees, 360.0);
  pitch_ = std::clamp(pitchDegrees, -89.0, 89.0);
  update();
}

void SurfaceView::SetSwap(bool swapX, bool swapY) {
  swapX_ = swapX;
  swapY_ = swapY;
  update();
}

void SurfaceView::SetTitle(const QString& title) {
  title_ = title;
  update();
}

QImage SurfaceView::Render(QSize size) const {
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  const QFontMetrics fm(font());
  if (!title_.isEmpty()) p.drawText(QRect(0, 2, size.width(), fm.height() + 4), Qt::AlignHCenter, title_);
  // One quad needs two nodes each way, and u and w below divide by the counts less one.
  if (columns_ < 2 || rows_ < 2) return image;

  const double yaw = yaw_ * std::numbers::pi / 180, pitch = pitch_ * std::numbers::pi / 180;
  const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
  const double scale = 0.6 * std::min(size.width(), size.height() - fm.height()) * zoom_ / 100.0;
  const QPointF centre(size.width() / 2.0, (size.height() + fm.height()) / 2.0);
  // The subtraction is done in double because the full int32_t range would overflow, and the
  // minimum of 1 keeps flat data from dividing by zero.
  const double span = std::max<double>(1, double(axisMax_) - axisMin_);
  struct Projected {
    QPointF at;
    double depth;
  };
  // A point of the box: u across the columns, w across the rows (both −0.5..0.5), h the value.
  auto project = [&](double u, double w, double h) {
    const double x = u * cy - w * sy, z = u * sy + w * cy;
    const double up = h * cp + z * sp, depth = z * cp - h * sp;  // seen from above and in front
    // The box reaches about 0.77 from its centre, so the divisor stays positive; a point at depth
    // 0.5 shrinks to 2.5 / 3, about 0.83.
    const double perspective = 2.5 / (2.5 + depth);  // not orthogonal: far parts are smaller
    return Projected{centre + QPointF(x * scale * perspective, -up * scale * perspective), depth};
  };
  auto u = [&](int col) { return (swapX_ ? 1.0 - double(col) / (columns_ - 1) : double(col) / (columns_ - 1)) - 0.5; };
  auto w = [&](int row) { return (swapY_ ? 1.0 - double(row) / (rows_ - 1) : double(row) / (rows_ - 1)) - 0.5; };
  // Values outside a fixed axis are flattened onto its ends. On an axis of 0 to 200 the value 150
  // gives 0.6 * (0.75 - 0.5) = 0.15, within -0.3 to 0.3.
  auto h = [&](int32_t v) { return 0.6 * (std::clamp((double(v) - axisMin_) / span, 0.0, 1.0) - 0.5); };

  std::vector<Projected> points(values_.size());
  for (int r = 0; r < rows_; ++r)
    for (int c = 0; c < columns_; ++c) {
      const size_t k = size_t(c) + size_t(r) * size_t(columns_);
      points[k] = project(u(c), w(r), h(values_[k]));
    }
  // The floor and the value axis behind the surface.
  p.setPen(QColor(0xA0, 0xA0, 0xA0));
  const Projected floor[4] = {project(-0.5, -0.5, -0.3), project(0.5, -0.5, -0.3), project(0.5, 0.5, -0.3),
                              project(-0.5, 0.5, -0.3)};
  for (int i = 0; i < 4; ++i) p.drawLine(floor[i].at, floor[(i + 1) % 4].at);
  int back = 0;
  for (int i = 1; i < 4; ++i)
    if (floor[i].depth > floor[back].depth) back = i;
  const QPointF axisBottom = floor[back].at;
  // Corners 0 and 3 lie at u -0.5, corners 0 and 1 at w -0.5, so the index rebuilds the farthest
  // corner's position at the top of the box.
  const QPointF axisTop = project(back == 0 || back == 3 ? -0.5 : 0.5, back < 2 ? -0.5 : 0.5, 0.3).at;
  p.drawLine(axisBottom, axisTop);
  p.setPen(Qt::black);
  p.drawText(axisBottom + QPointF(4, 0), QString::number(axisMin_));
  p.drawText(axisTop + QPointF(4, 0), QString::number(axisMax_));

  struct Quad {
    double depth;
    size_t corner;
  };
  std::vector<Quad> quads;
  quads.reserve(size_t(columns_ - 1) * size_t(rows_ - 1));
  for (int r = 0; r + 1 < rows_; ++r)
    for (int c = 0; c + 1 < columns_; ++c) {
      const size_t k = size_t(c) + size_t(r) * size_t(columns_);
      const double d = points[k].depth + points[k + 1].depth + points[k + size_t(columns_)].depth +
                       points[k + size_t(columns_) + 1].depth;
      quads.push_back({d, k});
    }
  // Far quads are painted first so that nearer ones cover them; there is no depth buffer.
  std::sort(quads.begin(), quads.end(), [](const Quad& a, const Quad& b) { return a.depth > b.depth; });
  // Small cells lose their outline, which would otherwise hide the fill: at scale 168, 27 nodes
  // give 6.2 and keep it, 28 give 6 and do not.
  const bool outline = scale / std::max(columns_, rows_) > 6;
  p.setPen(outline ? QPen(QColor(0x60, 0x60, 0x60), 0) : Qt::NoPen);
  for (const Quad& q : quads) {
    const size_t k = q.corner, c = size_t(columns_);
    const QPointF poly[4] = {points[k].at, points[k + 1].at, points[k + c + 1].at, points[k + c].at};
    // Four int32_t values can exceed 32 bits when added, while their mean fits again.
    const int64_t sum = int64_t(values_[k]) + values_[k + 1] + values_[k + c] + values_[k + c + 1];
    p.setBrush(QColor(QRgb(palette_.Colour(int32_t(sum / 4)))));
    p.drawConvexPolygon(poly, 4);
  }
  return image;
}

void SurfaceView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawImage(0, 0, Render(size()));
}

void SurfaceView::mousePressEvent(QMouseEvent* e) { dragFrom_ = e->pos(); }

void SurfaceView::mouseMoveEvent(QMouseEvent* e) {
  if (!(e->buttons() & Qt::LeftButton)) return;
  const QPoint d = e->pos() - dragFrom_;
  // The start point moves along, so each event adds just its own step; 40 pixels turn the view by
  // 20 degrees.
  dragFrom_ = e->pos();
  SetRotation(yaw_ + d.x() * 0.5, pitch_ + d.y() * 0.5);
}

}  // namespace tavrin::charts
