#pragma once
// TfrmPaint ("Tavrin TouchBench: Paintting Tool"): the window that shows the drawing canvas.
// The touch path draws into the canvas's image on the reader thread; the window only paints
// that image, asked by a queued call (at most one pending), so a 1 kHz stream never backs up.

#include <QWidget>
#include <atomic>
#include <functional>

#include "settings/settings_store.h"
#include "touchbench/drawing/draw_canvas.h"

class QMenu;
class QAction;

namespace tavrin::drawing {

class TfrmPaint final : public QWidget {
 public:
  explicit TfrmPaint(settings::SettingsStore& settings, QWidget* parent = nullptr);
  ~TfrmPaint() override;

  DrawCanvas& Canvas() { return canvas_; }
  // The show step: the canvas from the settings' size rule and style (full screen without a
  // border, else a dialog border, centred), cleared with its decorations, shown.
  void ShowCanvas(bool bridge, bool stayOnTop, int maxPoints = 10);
  // Hidden, white, without asking anyone (the main window's disconnect).
  void HideCanvas();
  // Runs when the user closes the canvas (close box, Esc, the exit zone).
  std::function<void()> onClosed;
  // The screen the canvas is sized for (tests set one; else the window's screen).
  std::optional<settings::ScreenSize> screen;
  // How often re-activating the window has cleared the canvas.
  int ActivationClears() const { return activationClears_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void RequestRepaint();
  void ChooseStyle(DrawStyle style);
  void TickStyle();

  settings::SettingsStore& settings_;
  DrawCanvas canvas_;
  std::atomic<bool> repaintPending_{false};
  QMenu* menu_ = nullptr;
  QAction* styleItems_[3] = {};
  bool closing_ = false;
  int activationClears_ = 0;
};

}  // namespace tavrin::drawing
