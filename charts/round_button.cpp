/*
 * Paints a circular button from four pictures drawn once in the constructor. Mouse moves update a
 * hover flag, Shown combines it with Qt's enabled and down states, and paintEvent copies the
 * matching picture. One circle test decides both hovering and clicking, so the two agree on where
 * the button is.
 */
#include "charts/round_button.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRegion>

namespace tavrin::charts {

namespace {

// Fills the symbol inside r using fractions of its size, so it scales with the button.
void DrawSymbol(QPainter& p, ButtonSymbol s, QRectF r, QColor ink) {
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  const double x = r.left(), y = r.top(), w = r.width(), h = r.height();
  // The base stands at x0 and the tip at x1, so passing x0 greater than x1 makes the triangle
  // point left, as Prev does.
  auto tri = [&](double x0, double x1) {  // a triangle pointing from x0 to x1
    const QPointF pts[3] = {{x0, y}, {x1, y + h / 2}, {x0, y + h}};
    p.drawPolygon(pts, 3);
  };
  switch (s) {
    case ButtonSymbol::Play: tri(x + w * 0.15, x + w); break;
    case ButtonSymbol::Pause:
      p.drawRect(QRectF(x + w * 0.1, y, w * 0.3, h));
      p.drawRect(QRectF(x + w * 0.6, y, w * 0.3, h));
      break;
    case ButtonSymbol::Stop: p.drawRect(r.adjusted(w * 0.05, h * 0.05, -w * 0.05, -h * 0.05)); break;
    case ButtonSymbol::Prev:
      p.drawRect(QRectF(x, y, w * 0.18, h));
      tri(x + w, x + w * 0.18);
      break;
    case ButtonSymbol::Next:
      tri(x, x + w * 0.82);
      p.drawRect(QRectF(x + w * 0.82, y, w * 0.18, h));
      break;
    case ButtonSymbol::Open: {  // eject: a triangle over a bar
      const QPointF pts[3] = {{x, y + h * 0.62}, {x + w / 2, y}, {x + w, y + h * 0.62}};
      p.drawPolygon(pts, 3);
      p.drawRect(QRectF(x, y + h * 0.78, w, h * 0.22));
      break;
    }
    case ButtonSymbol::Exit: {
      // The cross is stroked rather than filled, so it replaces the empty pen set above.
      QPen pen(ink, w * 0.18, Qt::SolidLine, Qt::RoundCap);
      p.setPen(pen);
      p.drawLine(r.topLeft(), r.bottomRight());
      p.drawLine(r.topRight(), r.bottomLeft());
      break;
    }
  }
}

// Renders one state's picture on a transparent square of d pixels.
QPixmap MakePicture(ButtonSymbol s, int d, RoundButton::State state) {
  QPixmap pm(d, d);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QColor face, rim, ink;
  switch (state) {
    case RoundButton::Normal: face = QColor(0x3A, 0x6E, 0xA5); rim = QColor(0x1F, 0x3F, 0x66); ink = Qt::white; break;
    case RoundButton::Hover: face = QColor(0x52, 0x8E, 0xCC); rim = QColor(0x1F, 0x3F, 0x66); ink = Qt::white; break;
    case RoundButton::Pressed: face = QColor(0x24, 0x4C, 0x78); rim = QColor(0x10, 0x26, 0x40); ink = QColor(0xDD, 0xDD, 0xDD); break;
    case RoundButton::Disabled: face = QColor(0xC8, 0xC8, 0xC8); rim = QColor(0x99, 0x99, 0x99); ink = QColor(0xF0, 0xF0, 0xF0); break;
  }
  QRadialGradient g(QPointF(d * 0.35, d * 0.3), d * 0.8);
  g.setColorAt(0, face.lighter(140));
  g.setColorAt(1, face);
  p.setBrush(g);
  p.setPen(QPen(rim, 2));
  // The 2-pixel rim is centred on this outline, so the inset of 1 keeps it from being cut off at
  // the pixmap's edge.
  p.drawEllipse(QRectF(1, 1, d - 2, d - 2));
  // With d = 40 the margin is 12, leaving a 16 by 16 symbol in the middle. The pressed state moves
  // it one pixel right and down.
  const double m = d * 0.3;
  const QRectF inner(m, m, d - 2 * m, d - 2 * m);
  DrawSymbol(p, s, state == RoundButton::Pressed ? inner.translated(1, 1) : inner, ink);
  return pm;
}

}  // namespace

RoundButton::RoundButton(ButtonSymbol symbol, int diameter, QWidget* parent)
    : QAbstractButton(parent), diameter_(diameter) {
  // The index is cast to State, so the enum values must stay 0 to 3 and match the array order.
  for (int s = 0; s < 4; ++s) pictures_[size_t(s)] = MakePicture(symbol, diameter, State(s));
  setFixedSize(diameter, diameter);
  setMask(QRegion(0, 0, diameter, diameter, QRegion::Ellipse));
  // Without tracking, Qt sends move events only while a button is held, and hovering would go
  // unnoticed.
  setMouseTracking(true);
  setCursor(Qt::PointingHandCursor);
}

bool RoundButton::Inside(QPointF pos) const {
  const double r = diameter_ / 2.0;
  const double dx = pos.x() - r, dy = pos.y() - r;
  // For a diameter of 40, point (6, 6) gives 392 against 400 and is inside; (5, 5) gives 450 and
  // is outside.
  return dx * dx + dy * dy <= r * r;
}

// QAbstractButton asks this before accepting a press or click, which limits both to the circle
// instead of the full rectangle.
bool RoundButton::hitButton(const QPoint& pos) const { return Inside(pos); }

// The order sets the priority: disabled wins over pressed, and pressed over hover.
RoundButton::State RoundButton::Shown() const {
  if (!isEnabled()) return Disabled;
  if (isDown()) return Pressed;
  return hover_ ? Hover : Normal;
}

void RoundButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawPixmap(0, 0, pictures_[size_t(Shown())]);
}

void RoundButton::mouseMoveEvent(QMouseEvent* e) {
  const bool inside = Inside(e->position());
  // Repaints only when the pointer crosses the circle, not on every move.
  if (inside != hover_) {
    hover_ = inside;
    update();
  }
  // The base class still needs the event to raise or lower a held button as the pointer leaves or
  // re-enters the circle.
  QAbstractButton::mouseMoveEvent(e);
}

void RoundButton::leaveEvent(QEvent* e) {
  // No move event follows once the pointer has left, so the flag must be cleared here or the hover
  // picture would stay.
  hover_ = false;
  update();
  QAbstractButton::leaveEvent(e);
}

}  // namespace tavrin::charts
