#pragma once
// A 3-D surface of a node matrix drawn with QPainter: quads sorted far to near, coloured on the
// capacitance scale over the value axis, turned by dragging (yaw and pitch) and zoomed in percent.

#include <QImage>
#include <QPoint>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "charts/palette.h"

namespace tavrin::charts {

class SurfaceView : public QWidget {
 public:
  explicit SurfaceView(QWidget* parent = nullptr);

  void SetColours(uint32_t startRgb, uint32_t endRgb);
  // values[(x − 1) + (y − 1)·columns]; the depth axis runs over the rows.
  void SetData(int columns, int rows, std::vector<int32_t> values);
  void Clear() { SetData(0, 0, {}); }
  // A fixed value axis, or automatic (the data's extremes).
  void SetValueAxis(bool automatic, int32_t minimum, int32_t maximum);
  void SetZoom(int percent);
  void SetRotation(double yawDegrees, double pitchDegrees);
  void SetSwap(bool swapX, bool swapY);
  void SetTitle(const QString& title);

  int Zoom() const { return zoom_; }
  double Yaw() const { return yaw_; }
  double Pitch() const { return pitch_; }
  int32_t AxisMinimum() const { return axisMin_; }
  int32_t AxisMaximum() const { return axisMax_; }
  bool AxisAutomatic() const { return automatic_; }
  const QString& Title() const { return title_; }
  QImage Render(QSize size) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;

 private:
  void Refit();

  uint32_t start_ = 0xFFFFFF, end_ = 0xFF00FF;
  int columns_ = 0, rows_ = 0;
  std::vector<int32_t> values_;
  bool automatic_ = true;
  int32_t fixedMin_ = 0, fixedMax_ = 255;
  int32_t axisMin_ = 0, axisMax_ = 0;
  Palette palette_;
  int zoom_ = 100;
  double yaw_ = 35, pitch_ = 30;
  bool swapX_ = false, swapY_ = false;
  QString title_;
  QPoint dragFrom_;
};

}  // namespace tavrin::charts
