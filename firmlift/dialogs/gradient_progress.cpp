/*
 * Draws a progress bar as a run of colour steps. PlanGradient works out the steps without
 * painting, paintEvent turns that plan into pixels, and the setters store their values and request
 * a repaint.
 */
#include "firmlift/dialogs/gradient_progress.h"

#include <QPainter>
#include <QPixmap>
#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tavrin::firmlift {

GradientPaint PlanGradient(double width, int minimum, int maximum, int position, QColor start, QColor end) {
  GradientPaint plan;
  // At either end of the range nothing is planned; testing maximum also avoids a division by zero
  // below.
  if (!(position > minimum && position < maximum) || maximum == 0) return plan;
  const double filled = double(position) / double(maximum) * width;
  const int dr = end.red() - start.red(), dg = end.green() - start.green(), db = end.blue() - start.blue();
  const int steps = std::max({std::abs(dr), std::abs(dg), std::abs(db)});
  plan.backgroundFrom = 0;
  if (steps == 0) {
    // Equal colours: no step is drawn.
    return plan;
  }
  const double stepWidth = width / steps;
  // Red to blue has 255 steps; at width 510 each is 2 wide, and position 50 of 100 fills 255. The
  // loop ends after i = 127, whose right edge 256 reaches that, so the background starts at 256.
  for (int i = 0; i < steps; ++i) {
    const double left = i * stepWidth, right = (i + 1) * stepWidth;
    plan.steps.push_back({left, right,
                          QColor(start.red() + i * dr / steps, start.green() + i * dg / steps,
                                 start.blue() + i * db / steps)});
    plan.backgroundFrom = right;
    if (right >= filled) break;
  }
  return plan;
}

GradientProgress::GradientProgress(QWidget* parent) : QWidget(parent) {
  background_ = palette().color(QPalette::Button);
  setMinimumHeight(22);
}

void GradientProgress::SetRange(int minimum, int maximum) {
  minimum_ = minimum;
  maximum_ = maximum;
  update();
}

void GradientProgress::SetPosition(int position) {
  position_ = position;
  update();
}

void GradientProgress::SetColors(QColor start, QColor end, QColor background, QColor text) {
  start_ = start;
  end_ = end;
  background_ = background;
  text_ = text;
  update();
}

void GradientProgress::paintEvent(QPaintEvent*) {
  // Drawn off-screen first, then copied in one go.
  QPixmap buffer(size());
  QPainter p(&buffer);
  const GradientPaint plan = PlanGradient(width(), minimum_, maximum_, position_, start_, end_);
  // Empty steps alone are not enough: equal colours give none in mid-range too, and then the
  // background colour covers the bar.
  if (plan.steps.empty() && !(position_ > minimum_ && position_ < maximum_)) {
    p.fillRect(rect(), palette().color(QPalette::Button));
  } else {
    for (const auto& s : plan.steps)
      p.fillRect(QRectF(s.left, 0, s.right - s.left, height()), s.color);
    p.fillRect(QRectF(plan.backgroundFrom, 0, width() - plan.backgroundFrom, height()), background_);
    if (showPercent_) {
      p.setPen(text_);
      p.drawText(rect(), Qt::AlignCenter,
                 QString::asprintf("%.0f%%", double(position_) * 100.0 / double(std::max(1, maximum_))));
    }
  }
  // Painting on the pixmap ends before it is copied to the widget.
  p.end();
  QPainter screen(this);
  screen.drawPixmap(0, 0, buffer);
}

}  // namespace tavrin::firmlift
