#pragma once
// A round picture button: four pictures (normal, hover, pressed, disabled), a round mask, and
// the hover picture only while the pointer is inside the circle.

#include <QAbstractButton>
#include <QPixmap>
#include <array>

namespace tavrin::charts {

enum class ButtonSymbol { Open, Play, Pause, Stop, Prev, Next, Exit };

class RoundButton : public QAbstractButton {
 public:
  enum State { Normal = 0, Hover = 1, Pressed = 2, Disabled = 3 };
  RoundButton(ButtonSymbol symbol, int diameter, QWidget* parent = nullptr);

  State Shown() const;
  const QPixmap& Picture(State s) const { return pictures_[size_t(s)]; }
  QSize sizeHint() const override { return QSize(diameter_, diameter_); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void leaveEvent(QEvent*) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  bool Inside(QPointF pos) const;
  int diameter_;
  bool hover_ = false;
  std::array<QPixmap, 4> pictures_;
};

}  // namespace tavrin::charts
