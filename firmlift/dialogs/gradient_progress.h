#pragma once
// FirmLift's search progress bar: a run of colour steps from the start colour to the end
// colour up to the position, the background colour after it, and the percentage on top.

#include <QColor>
#include <QWidget>
#include <vector>

namespace tavrin::firmlift {

struct GradientStep {
  double left, right;
  QColor color;
};
struct GradientPaint {
  std::vector<GradientStep> steps;  // empty: the whole bar in the button-face colour
  double backgroundFrom = 0;        // the rest of the bar, from here, in the background colour
};
// What a bar of `width` pixels shows: steps only while minimum < position < maximum; their
// number is the largest component difference of the two colours; drawing stops after the step
// whose right edge reaches the filled width (position / maximum of the width).
GradientPaint PlanGradient(double width, int minimum, int maximum, int position, QColor start, QColor end);

class GradientProgress final : public QWidget {
  Q_OBJECT
 public:
  explicit GradientProgress(QWidget* parent = nullptr);
  void SetRange(int minimum, int maximum);
  void SetPosition(int position);
  int Position() const { return position_; }
  void SetColors(QColor start, QColor end, QColor background, QColor text);
  void SetShowPercent(bool show) { showPercent_ = show; update(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int minimum_ = 0, maximum_ = 100, position_ = 0;
  QColor start_{255, 0, 0}, end_{0, 0, 255}, background_, text_{0, 0, 0};
  bool showPercent_ = false;
};

}  // namespace tavrin::firmlift
