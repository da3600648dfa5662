/*
 * Shows the drawing canvas in a window that draws nothing itself: painting copies the canvas
 * image, and changes made on the reader thread arrive as a queued repaint. ShowCanvas builds a
 * configuration from the settings, gives it to the canvas, then sizes, places and shows the
 * window. The style menu writes the settings and reconfigures the canvas, so both hold the same
 * style. A close by the user clears the canvas and runs onClosed, while HideCanvas clears and
 * hides without it.
 */
#include "touchbench/drawing/tfrm_paint.h"

#include <QAction>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QTimer>

namespace tavrin::drawing {

TfrmPaint::TfrmPaint(settings::SettingsStore& settings, QWidget* parent)
    : QWidget(parent, Qt::Window), settings_(settings) {
  setObjectName("TfrmPaint");
  setWindowTitle("Tavrin TouchBench: Paintting Tool");
  // Qt no longer erases the background for this window, so paintEvent has to cover the whole
  // rectangle; its white fill does that for the margin around the image.
  setAttribute(Qt::WA_OpaquePaintEvent);
  canvas_.onChanged = [this] { RequestRepaint(); };
  // The request comes from the thread that draws. The queued call moves close() to the window's
  // own thread, the only one that may touch widgets.
  canvas_.onCloseRequest = [this] {
    QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
  };
  menu_ = new QMenu(this);
  const char* names[] = {"Draw Line", "Draw Ball", "Draw Linear Regression"};
  const DrawStyle styles[] = {DrawStyle::Line, DrawStyle::Ball, DrawStyle::Regression};
  for (int i = 0; i < 3; ++i) {
    styleItems_[i] = menu_->addAction(names[i]);
    styleItems_[i]->setCheckable(true);
    const DrawStyle s = styles[i];
    connect(styleItems_[i], &QAction::triggered, this, [this, s] { ChooseStyle(s); });
  }
}

TfrmPaint::~TfrmPaint() {
  canvas_.onChanged = nullptr;
  canvas_.onCloseRequest = nullptr;
}

void TfrmPaint::RequestRepaint() {
  // From any thread: one queued repaint at a time.
  if (repaintPending_.exchange(true)) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // The flag drops before update(), so a change that arrives from here on queues a new
        // repaint and is not lost.
        repaintPending_ = false;
        update();
      },
      Qt::QueuedConnection);
}

void TfrmPaint::TickStyle() {
  const auto v = settings_.Values();
  // Balls win over regression when both switches are set; with neither set, the line item is
  // ticked.
  const int style = v.switches[settings::kBalls] ? 1 : v.switches[settings::kLinearRegression] ? 2 : 0;
  for (int i = 0; i < 3; ++i) styleItems_[i]->setChecked(i == style);
}

void TfrmPaint::ShowCanvas(bool bridge, bool stayOnTop, int maxPoints) {
  TickStyle();
  settings::ScreenSize s = screen.value_or(settings::ScreenSize{});
  if (!screen && QWidget::screen()) {
    const QSize size = QWidget::screen()->size();
    s = {size.width(), size.height()};
  }
  CanvasConfig c = ConfigFromSettings(settings_.Values(), s);
  c.bridge = bridge;
  c.maxPoints = maxPoints;
  canvas_.Configure(c);
  Qt::WindowFlags flags = Qt::Window;
  if (c.fullScreen) {
    flags |= Qt::FramelessWindowHint;
  } else {
    flags |= Qt::Dialog;
    if (stayOnTop) flags |= Qt::WindowStaysOnTopHint;
  }
  // Changing the flags hides a visible window, so show() has to follow.
  setWindowFlags(flags);
  setFixedSize(c.WindowWidth(), c.WindowHeight());
  if (c.fullScreen) {
    move(0, 0);
  } else if (QWidget::screen()) {
    move(QWidget::screen()->availableGeometry().center() - rect().center());
  }
  closing_ = false;
  show();
  raise();
  activateWindow();
}

void TfrmPaint::HideCanvas() {
  // While closing_ is set, closeEvent returns before it reaches onClosed.
  closing_ = true;
  canvas_.Clear();
  hide();
  closing_ = false;
}

void TfrmPaint::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  const CanvasConfig c = canvas_.Config();
  p.drawImage(c.margin, c.margin, canvas_.Image());
}

void TfrmPaint::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
  } else if (event->key() == Qt::Key_C || event->key() == Qt::Key_Space) {
    canvas_.Clear();
  } else {
    QWidget::keyPressEvent(event);
  }
}

void TfrmPaint::contextMenuEvent(QContextMenuEvent* event) { menu_->popup(event->globalPos()); }

void TfrmPaint::ChooseStyle(DrawStyle style) {
  // The settings form's style follows, and the settings are saved in full.
  settings::SettingsValues& v = settings_.Values();
  v.switches[settings::kLines] = style == DrawStyle::Line;
  v.switches[settings::kBalls] = style == DrawStyle::Ball;
  v.switches[settings::kLinearRegression] = style == DrawStyle::Regression;
  settings_.Save();
  TickStyle();
  // Starting from the live configuration keeps the size, bridge mode and point count of the last
  // ShowCanvas; only the style differs.
  CanvasConfig c = canvas_.Config();
  c.style = style;
  canvas_.Configure(c);
}

void TfrmPaint::changeEvent(QEvent* event) {
  // Activating the canvas window again clears it, 5 ms later (as showing it does).
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && isVisible())
    QTimer::singleShot(5, this, [this] {
      if (isVisible()) {
        ++activationClears_;
        canvas_.Clear();
      }
    });
  QWidget::changeEvent(event);
}

void TfrmPaint::closeEvent(QCloseEvent* event) {
  event->accept();
  if (closing_) return;
  canvas_.Clear();
  if (onClosed) onClosed();
}

}  // namespace tavrin::drawing
