#pragma once
// The drawing canvas without widgets: the paint box is an image that the touch path draws into
// (on the reader thread, under the canvas's lock) and a window shows. Lines, balls or the
// single-finger regression stroke with its two guides; the coordinate, report-rate and
// firmware-mode lines; the touch-key indicators; the two hot zones of the full-screen canvas.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "link/touch_decoder.h"
#include "settings/settings_store.h"

namespace tavrin::drawing {

enum class DrawStyle { Line, Ball, Regression };

// What the show step decides from the settings and the screen.
struct CanvasConfig {
  int width = 800, height = 600;  // the paint box
  int margin = 5;                 // paint box offset in the window: 5, or 0 for full screen
  bool fullScreen = false;        // hot zones active
  DrawStyle style = DrawStyle::Line;
  int penWidth = 2;
  int radius = 20;
  bool inverseX = false, inverseY = false;
  bool bridge = false;  // BridgeMode of the connection (the screen-area mapping)
  int maxPoints = 10;   // the controller's maximum points: where the lines above the bottom stand
  int WindowWidth() const { return width + 2 * margin; }
  int WindowHeight() const { return height + 2 * margin; }
};

// The size rule and style items of the settings, for a screen.
CanvasConfig ConfigFromSettings(const settings::SettingsValues& v, settings::ScreenSize screen);

// Finger colours by point id (0..9).
QColor FingerColor(int id);

// "FW Moode = Normal,Mist,..." for the firmware-mode byte.
std::string FirmwareModeText(uint8_t mode);

class DrawCanvas final : public link::TouchCanvas {
 public:
  DrawCanvas();
  // Takes a configuration and runs the show-and-clear step.
  void Configure(const CanvasConfig& config);
  CanvasConfig Config();
  // The show-and-clear step: white paint box with its border and the decorations.
  void Clear();
  // The touch path (reader thread): draws the points of this report.
  void Draw(const link::TouchState& state, const link::DeviceInfo& device) override;
  // The report-rate line (the main window's timer).
  void DrawReportRate(const std::string& text, int maxPoints);
  // Report-rate lines drawn so far.
  uint64_t RateLines() {
    std::lock_guard lock(mutex_);
    return rateLines_;
  }

  // A copy of the paint box.
  QImage Image();
  // Reports drawn since the canvas was made.
  uint64_t Draws();

  // Called (outside the lock) after drawing; the window repaints later. Set before drawing starts.
  std::function<void()> onChanged;
  // The exit zone fired: the window is to close (called outside the lock).
  std::function<void()> onCloseRequest;

 private:
  struct Point {
    int x = 0, y = 0;
    bool inside = true;  // false: outside the screen area or on a key (not drawn)
  };
  Point Map(const link::Contact& c, const link::DeviceInfo& device, bool keyHit) const;
  void ClearLocked();
  void ClearWith(QPainter& p);
  void Decorate(QPainter& p);
  void Regression(QPainter& p, const link::TouchState& state, const link::DeviceInfo& device);
  void FitAndGuides(QPainter& p);
  bool HotZones(QPainter& p, const link::Contact& prev, const link::Contact& cur, const Point& c);
  void DrawSlot(QPainter& p, const link::Contact& prev, const link::Contact& cur, const Point& pp, const Point& c);
  void CoordinateLine(QPainter& p, int slot, const link::Contact& cur, int maxPoints);
  void ModeLine(QPainter& p, uint8_t mode, int maxPoints);
  void Keys(QPainter& p, const link::TouchState& state, int keyCount);
  QColor ColorFor(int id);
  int TextHeight() const;
  // Paint-box coordinates of a window position.
  int Wx(int x) const { return x - config_.margin; }
  int Wy(int y) const { return y - config_.margin; }

  std::mutex mutex_;  // everything below
  CanvasConfig config_;
  QImage image_;
  QColor lastColor_{255, 0, 0};
  bool clearArmed_ = false, exitArmed_ = false;
  bool closeRequested_ = false;
  bool strokeActive_ = false;
  std::vector<double> strokeX_, strokeY_;
  int strokeStartX_ = 0, strokeStartY_ = 0;
  double strokeReach_ = 0;
  int modeRight_ = 0;
  int lastMode_ = -1;
  std::array<uint8_t, link::kMaxKeys> keysShown_{};
  QFont lineFont_;  // the coordinate, report-rate and mode lines
  int lineHeight_ = 0, lineAscent_ = 0, coordinateWidth_ = 0;
  uint64_t draws_ = 0;
  uint64_t rateLines_ = 0;  // guarded by mutex_
};

}  // namespace tavrin::drawing
