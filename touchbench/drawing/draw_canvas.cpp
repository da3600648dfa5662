/*
 * Keeps the touch drawing in one off-screen image and repaints it as reports arrive. Each report
 * goes to Draw, which maps contacts to pixels, lets the full-screen zones and the regression
 * stroke act, then paints the slots, their coordinate lines, the mode line and the keys. The
 * image, the configuration and the remembered state (last mode, shown keys, armed zones, stroke)
 * share one mutex. The public entry points take it, while the private helpers expect it to be
 * held. Callbacks run after it is released, so they may call back in, for instance to fetch
 * Image().
 */
#include "touchbench/drawing/draw_canvas.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <cmath>
#include <cstdio>

#include "settings/canvas_rule.h"

namespace tavrin::drawing {

namespace {

constexpr int kBallRadius = 10;
constexpr int kLiftRadius = 5;
constexpr int kZoneHalf = 50;       // a hot zone: strictly within 50 pixels of its centre
constexpr int kDefaultRadius = 20;  // the radius list's title item
constexpr int kLineMargin = 50;     // the coordinate lines end 50 pixels above the bottom
constexpr int kLineLeft = 16;
// Only measured, never drawn: its width is what CoordinateLine blanks before writing a slot's
// text.
constexpr char kCoordinateWidthText[] = "P00_*,00000,00000";

// Indexed by contact id 0 to 9; FingerColor and ColorFor check that range before they index.
const std::array<QColor, 10> kFingers = {
    QColor(255, 0, 0),   QColor(0, 0, 255),   QColor(128, 0, 0),   QColor(0, 128, 0),
    QColor(255, 0, 255), QColor(128, 128, 0), QColor(0, 0, 128),   QColor(128, 0, 128),
    QColor(0, 128, 128), QColor(128, 128, 128)};

// A pixel size, not a point size, keeps the row height independent of the screen's DPI setting.
QFont LineFont() {
  QFont f("DejaVu Sans");
  f.setPixelSize(11);
  f.setBold(true);
  return f;
}

}  // namespace

// An id outside 0 to 9 gives an invalid QColor, unlike ColorFor, which repeats the last colour
// used.
QColor FingerColor(int id) { return id >= 0 && id < 10 ? kFingers[size_t(id)] : QColor(); }

// The bits combine: 0x05 appends "Normal,Water,". Bits 0x08, 0x10 and 0x20 add no text.
std::string FirmwareModeText(uint8_t mode) {
  std::string text = "FW Moode = ";
  if (mode & 0x01) text += "Normal,";
  if (mode & 0x02) text += "Mist,";
  if (mode & 0x04) text += "Water,";
  if (mode & 0x40) text += "Thumb(Grouping),";
  if (mode & 0x80) text += "De-Large,";
  return text;
}

// Turns the stored settings into a drawable configuration. The bridge flag and maxPoints are not
// set here and keep CanvasConfig's defaults.
CanvasConfig ConfigFromSettings(const settings::SettingsValues& values, settings::ScreenSize screen) {
  // The canvas rule gets a local copy, so the caller's settings stay as they are; everything below
  // reads the copy.
  settings::SettingsValues v = values;
  CanvasConfig c;
  const auto outcome = settings::ApplyCanvasRule(v, screen);
  if (outcome.geometry) {
    c.width = outcome.geometry->canvasWidth;
    c.height = outcome.geometry->canvasHeight;
  }
  // Size choice 0 means full screen and overrides whatever geometry the rule gave. Otherwise a
  // canvas too large in either direction takes both sizes from the screen, less 60 pixels of
  // height: 1920x1200 on a 1920x1080 screen becomes 1920x1020.
  if (v.canvasSizeSelect == 0) {
    c.fullScreen = true;
    c.margin = 0;
    c.width = screen.width;
    c.height = screen.height;
  } else if (screen.width < c.width || screen.height < c.height) {
    c.width = screen.width;
    c.height = screen.height - 60;
  }
  // A screen height of 60 or less would leave nothing above, and a QImage without area cannot be
  // painted on.
  c.width = std::max(c.width, 1);
  c.height = std::max(c.height, 1);
  // Balls win when both switches are on; plain lines are the fallback.
  c.style = v.switches[settings::kBalls]              ? DrawStyle::Ball
            : v.switches[settings::kLinearRegression] ? DrawStyle::Regression
                                                      : DrawStyle::Line;
  c.penWidth = v.penSize >= 1 && v.penSize <= 6 ? v.penSize : 2;
  // Item 0 of the radius list is its title, not a number, so index 0 and out-of-range indexes take
  // the default radius.
  c.radius = v.regressionRadius >= 1 && v.regressionRadius < int(settings::kRadiusItems.size())
                 ? std::atoi(settings::kRadiusItems[size_t(v.regressionRadius)])
                 : kDefaultRadius;
  c.inverseX = v.inverseX;
  c.inverseY = v.inverseY;
  return c;
}

// The font metrics must be set before Configure, because the clearing it does already places text
// by the line height.
DrawCanvas::DrawCanvas() : lineFont_(LineFont()) {
  const QFontMetrics fm(lineFont_);
  lineHeight_ = fm.height();
  lineAscent_ = fm.ascent();
  coordinateWidth_ = fm.horizontalAdvance(kCoordinateWidthText);
  Configure(CanvasConfig{});
}

void DrawCanvas::Configure(const CanvasConfig& config) {
  {
    std::lock_guard lock(mutex_);
    config_ = config;
    // A new QImage has undefined pixels, so the clear has to follow before anyone sees it.
    image_ = QImage(config_.width, config_.height, QImage::Format_RGB32);
    ClearLocked();
  }
  if (onChanged) onChanged();
}

CanvasConfig DrawCanvas::Config() {
  std::lock_guard lock(mutex_);
  return config_;
}

void DrawCanvas::Clear() {
  {
    std::lock_guard lock(mutex_);
    ClearLocked();
  }
  if (onChanged) onChanged();
}

QImage DrawCanvas::Image() {
  std::lock_guard lock(mutex_);
  // A deep copy, so the caller can paint or keep it while reports go on changing the canvas.
  return image_.copy();
}

uint64_t DrawCanvas::Draws() {
  std::lock_guard lock(mutex_);
  return draws_;
}

int DrawCanvas::TextHeight() const { return QFontMetrics(LineFont()).height(); }

void DrawCanvas::ClearLocked() {
  QPainter p(&image_);
  ClearWith(p);
}

// Takes the caller's painter because an image can have only one active painter, and Draw already
// has one open when HotZones or Regression clears. The save and restore keep that painter's state
// intact.
void DrawCanvas::ClearWith(QPainter& p) {
  p.save();
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.fillRect(image_.rect(), Qt::white);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  p.setPen(QPen(Qt::black, 1));
  p.setBrush(Qt::NoBrush);
  p.drawRect(0, 0, image_.width() - 1, image_.height() - 1);
  Decorate(p);
  // The static firmware-mode label, where the mode line goes once a mode arrives (which then
  // writes over it).
  p.setFont(lineFont_);
  p.setPen(Qt::black);
  const QString mode = "FW Mode = ";
  // Same row formula as ModeLine, so the label and the later mode text coincide when the
  // configured and the reported point counts agree.
  const int points = std::clamp(config_.maxPoints, 0, int(link::kSlots) - 1);
  const int modeTop = Wy(config_.WindowHeight() - lineHeight_ * (points + 2) - kLineMargin);
  p.drawText(kLineLeft, modeTop + QFontMetrics(lineFont_).ascent(), mode);
  p.restore();
  // The remembered state must match the blank image: no zone armed, the label's right edge known
  // so ModeLine can erase it, and no key circle shown. Mode -1 equals no 8-bit mode, so the next
  // protocol 3 report writes its mode again.
  clearArmed_ = exitArmed_ = false;
  modeRight_ = kLineLeft + QFontMetrics(lineFont_).horizontalAdvance(mode);
  lastMode_ = -1;
  keysShown_.fill(0);
}

void DrawCanvas::Decorate(QPainter& p) {
  p.setRenderHint(QPainter::TextAntialiasing, true);
  const int winW = config_.WindowWidth(), winH = config_.WindowHeight();
  const bool small = winW < 301;
  QFont logo("DejaVu Sans");
  logo.setPointSize(small ? 24 : 48);
  logo.setBold(true);
  p.setFont(logo);
  p.setPen(QColor(128, 0, 128));
  const QFontMetrics lm(logo);
  const int logoW = lm.horizontalAdvance("TAVRIN");
  const int logoBottom = winH / 4;
  p.drawText(Wx((winW - logoW) / 2), Wy(logoBottom - lm.descent()), "TAVRIN");
  QFont slogan("DejaVu Sans");
  slogan.setPointSize(small ? 12 : 16);
  p.setFont(slogan);
  p.setPen(QColor(105, 105, 105));
  const QFontMetrics sm(slogan);
  const QString sloganText = "Touch Panel Engineering Bench";
  const int sloganTop = logoBottom + 4;
  p.drawText(Wx((winW - sm.horizontalAdvance(sloganText)) / 2), Wy(sloganTop + sm.ascent()), sloganText);
  QFont label("DejaVu Sans");
  label.setPointSize(small ? 6 : 14);
  label.setBold(true);
  label.setItalic(true);
  label.setUnderline(true);
  p.setFont(label);
  p.setPen(QColor(0, 120, 215));
  const QFontMetrics fm(label);
  // These boxes use the same centres and half size as HotZones, so what is seen is what reacts;
  // change both together. In a window the two labels are only hints, as HotZones does nothing
  // there.
  if (config_.fullScreen) {
    const int cy = config_.height / 2;
    for (int cx : {config_.width / 4, 3 * config_.width / 4}) {
      p.setPen(QPen(Qt::black, 1));
      p.setBrush(Qt::NoBrush);
      p.drawRect(cx - kZoneHalf, cy - kZoneHalf, 2 * kZoneHalf, 2 * kZoneHalf);
      p.setPen(QColor(0, 120, 215));
      p.drawText(cx - 35, cy - 15 + fm.ascent(), cx == config_.width / 4 ? "Clear: 'C'" : "Exit: 'Esc'");
    }
  } else {
    const int top = sloganTop + sm.height() + 30;
    const int clearW = fm.horizontalAdvance("Clear: 'C'");
    const int total = clearW + 10 + fm.horizontalAdvance("Exit: 'Esc'");
    const int left = (winW - total) / 2;
    p.drawText(Wx(left), Wy(top + fm.ascent()), "Clear: 'C'");
    p.drawText(Wx(left + clearW + 10), Wy(top + fm.ascent()), "Exit: 'Esc'");
  }
}

// Maps a contact from panel to canvas coordinates. With the bridge and protocol 3 the device's
// screen area is stretched over the canvas, and a point outside it or on a key is marked not
// inside. Otherwise the full resolution is stretched and the key flag plays no part. Products are
// formed in 64 bits before dividing.
DrawCanvas::Point DrawCanvas::Map(const link::Contact& c, const link::DeviceInfo& device, bool keyHit) const {
  Point out;
  const int64_t w = config_.width, h = config_.height;
  if (config_.bridge && device.protocol[0] == 3) {
    int64_t left = device.screen[0], top = device.screen[1], right = device.screen[2], bottom = device.screen[3];
    // Mirroring swaps the roles of the edges: with resolution 4096, an area of 100 to 4000 becomes
    // 96 to 3996. On a canvas 800 wide, x = 2046 then lands at 1950 * 800 / 3900 = 400.
    if (config_.inverseX) {
      const int64_t l = int64_t(device.resolutionX) - right, r = int64_t(device.resolutionX) - left;
      left = l;
      right = r;
    }
    if (config_.inverseY) {
      const int64_t t = int64_t(device.resolutionY) - bottom, b = int64_t(device.resolutionY) - top;
      top = t;
      bottom = b;
    }
    // An empty screen area would divide by zero: the resolution mapping stands in.
    if (right > left && bottom > top) {
      out.inside = c.x >= left && c.x <= right && c.y >= top && c.y <= bottom && !keyHit;
      out.x = int((c.x - left) * w / (right - left));
      out.y = int((c.y - top) * h / (bottom - top));
      return out;
    }
  }
  // A resolution still 0 (no panel answer yet) cannot place anything.
  if (device.resolutionX == 0 || device.resolutionY == 0) {
    out.inside = false;
    return out;
  }
  out.x = int(int64_t(c.x) * w / int64_t(device.resolutionX));
  out.y = int(int64_t(c.y) * h / int64_t(device.resolutionY));
  return out;
}

// An id outside the table keeps the last colour, so calls affect one another: id 12 after id 3 is
// still drawn in green.
QColor DrawCanvas::ColorFor(int id) {
  if (id >= 0 && id < 10) lastColor_ = kFingers[size_t(id)];
  return lastColor_;
}

// Paints one report. The order matters: Regression may clear the canvas, so it runs before the
// slots, and the mode line and keys come last so that they reappear after a clear in the same
// report.
void DrawCanvas::Draw(const link::TouchState& state, const link::DeviceInfo& device) {
  bool close = false;
  {
    std::lock_guard lock(mutex_);
    ++draws_;
    // Slots run from 0 to maxPoints inclusive, hence the cap at one below the slot count.
    const int maxPoints = std::min<int>(device.maxPoints, int(link::kSlots) - 1);
    bool skip = false;
    if (config_.bridge && device.protocol[0] == 3) {
      // A report whose first point lies outside the screen area, or on a key, is skipped whole.
      const auto& first = state.current[0];
      const Point c = Map(first, device, state.keyHit);
      if (first.down && !c.inside) skip = true;
    }
    QPainter painter(&image_);
    // Hard pixel edges let the second pass over a ball hit exactly the pixels of the first.
    painter.setRenderHint(QPainter::Antialiasing, false);
    if (!skip) {
      if (config_.style == DrawStyle::Regression) Regression(painter, state, device);
      for (int slot = 0; slot <= maxPoints; ++slot) {
        const auto& prev = state.previous[size_t(slot)];
        const auto& cur = state.current[size_t(slot)];
        // A slot just lifted still passes, which is what ends its stroke and blanks its coordinate
        // line.
        if (!prev.down && !cur.down) continue;
        // The key flag belongs to the current report, so it is not applied to the previous point.
        const Point p = Map(prev, device, false), c = Map(cur, device, state.keyHit);
        // Zones answer to a single finger only. A slot they take gets neither a stroke nor a
        // coordinate line.
        if (c.inside && p.inside && state.touchCount < 2 && HotZones(painter, prev, cur, c)) continue;
        if (c.inside) DrawSlot(painter, prev, cur, p, c);
        painter.setRenderHint(QPainter::Antialiasing, false);
        CoordinateLine(painter, slot, cur, maxPoints);
      }
    }
    // Still done for a skipped report, as are the keys: a touch on a key skips the strokes but
    // must show the key.
    if (int(state.firmwareMode) != lastMode_ && device.protocol[0] == 3) ModeLine(painter, state.firmwareMode, maxPoints);
    Keys(painter, state, device.keyCount);
    // Taken and reset under the lock, then acted on outside it, so one release in the exit zone
    // gives one close request.
    close = std::exchange(closeRequested_, false);
  }
  if (close && onCloseRequest) onCloseRequest();
  if (onChanged) onChanged();
}

// Makes the two boxes work as buttons: a press inside arms, and the release inside fires. A finger
// that slides in from elsewhere does not arm, and one still down outside both zones disarms them.
bool DrawCanvas::HotZones(QPainter& painter, const link::Contact& prev, const link::Contact& cur, const Point& c) {
  if (!config_.fullScreen) return false;
  const int cy = config_.height / 2;
  struct Zone {
    int cx;
    bool* armed;
    bool clear;
  } zones[] = {{config_.width / 4, &clearArmed_, true}, {3 * config_.width / 4, &exitArmed_, false}};
  for (auto& z : zones) {
    // On a 1920x1080 canvas the clear zone is centred at 480,540 and takes x from 431 to 529.
    const bool hit = std::abs(c.x - z.cx) < kZoneHalf && std::abs(c.y - cy) < kZoneHalf;
    if (!hit) {
      if (cur.down) *z.armed = false;
      continue;
    }
    if (!prev.down && cur.down) {
      *z.armed = true;
    } else if (prev.down && !cur.down && *z.armed) {
      *z.armed = false;
      if (z.clear) {
        ClearWith(painter);
      } else {
        closeRequested_ = true;
      }
    }
    return true;  // inside a zone: the slot is not drawn
  }
  return false;
}

// Draws one slot's step. Regression style shares the line branch, so the raw stroke is visible as
// well as its guides.
void DrawCanvas::DrawSlot(QPainter& painter, const link::Contact& prev, const link::Contact& cur, const Point& p,
                          const Point& c) {
  const QColor color = ColorFor(cur.id);
  if (config_.style == DrawStyle::Ball) {
    // A press or lift without movement must count too, or the ball would not appear or vanish.
    const bool moved = p.x != c.x || p.y != c.y || prev.down != cur.down;
    if (!moved) return;
    // Not-xor: a circle drawn twice leaves the background as it was.
    painter.setCompositionMode(QPainter::RasterOp_NotSourceXorDestination);
    painter.setPen(QPen(color, 1));
    // Under not-xor white changes nothing, so only the ring shows. The old ring cancels only if
    // centre and colour repeat those it was drawn with.
    painter.setBrush(Qt::white);
    if (prev.down) painter.drawEllipse(QPoint(p.x, p.y), kBallRadius, kBallRadius);
    if (cur.down) painter.drawEllipse(QPoint(c.x, c.y), kBallRadius, kBallRadius);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    return;
  }
  painter.setPen(QPen(color, config_.penWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::white);
  // A fresh press has no previous point, so the stroke begins with the second report; the lift
  // ends it with a small circle.
  if (prev.down) painter.drawLine(p.x, p.y, c.x, c.y);
  if (prev.down && !cur.down) painter.drawEllipse(QPoint(c.x, c.y), kLiftRadius, kLiftRadius);
}

// Follows one single-finger stroke by comparing the previous and current touch counts. Any new
// touch on an empty panel clears the canvas; the stroke collects points while exactly one finger
// stays down, and the lift fits a line. Other sequences drop it.
void DrawCanvas::Regression(QPainter& painter, const link::TouchState& state, const link::DeviceInfo& device) {
  const int np = state.previousTouchCount, nc = state.touchCount;
  const auto& prev = state.previous[0];
  const auto& cur = state.current[0];
  const Point c = Map(cur, device, state.keyHit);
  auto reset = [&] {
    strokeActive_ = false;
    strokeX_.clear();
    strokeY_.clear();
    strokeReach_ = 0;
  };
  if (np > 0 && nc > 1) {
    reset();  // a second finger: the stroke is abandoned
  } else if (np == 0 && nc > 0) {
    ClearWith(painter);
    reset();
    if (nc == 1 && cur.down) {
      strokeActive_ = true;
      strokeX_.push_back(c.x);
      strokeY_.push_back(c.y);
      strokeStartX_ = c.x;
      strokeStartY_ = c.y;
    }
  } else if (np == 1 && nc == 1 && prev.down && cur.down && strokeActive_) {
    strokeX_.push_back(c.x);
    strokeY_.push_back(c.y);
    // The farthest distance from the start, not the path length. It stays 0 for a tap, which
    // therefore gets no guides.
    strokeReach_ = std::max(strokeReach_, std::hypot(double(c.x - strokeStartX_), double(c.y - strokeStartY_)));
  } else if (np == 1 && nc == 0 && prev.down && !cur.down && strokeActive_) {
    if (strokeReach_ > 0) FitAndGuides(painter);
    reset();
  } else if (nc == 0 || !cur.down) {
    reset();
  }
}

// Least-squares fit of y = a + b * x over the stroke's points, with a dotted guide on each side.
// For (0,0), (10,10), (20,20): n = 3, both sums 30, sxx = sxy = 500, so d = 600, b = 1 and a = 0.
void DrawCanvas::FitAndGuides(QPainter& painter) {
  const double n = double(strokeX_.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < strokeX_.size(); ++i) {
    sx += strokeX_[i];
    sy += strokeY_[i];
    sxx += strokeX_[i] * strokeX_[i];
    sxy += strokeX_[i] * strokeY_[i];
  }
  const double d = n * sxx - sx * sx;
  double a = 0, b = 0;
  if (d != 0) {
    b = (n * sxy - sx * sy) / d;
    a = (sxx * sy - sxy * sx) / d;
  }
  const double s = std::sqrt(std::trunc(b * b) + 1);
  painter.setPen(QPen(QColor(128, 128, 128), 1, Qt::DotLine));
  const int right = config_.WindowWidth();
  for (int o : {config_.radius, -config_.radius}) {
    auto y = [&](double x) { return int(std::trunc(a + b * x - o * s)); };
    painter.drawLine(0, y(0), right, y(right));
  }
}

void DrawCanvas::CoordinateLine(QPainter& painter, int slot, const link::Contact& cur, int maxPoints) {
  painter.setFont(lineFont_);
  // Slot 0 is the top row and each later slot is one line lower. The report rate sits one row
  // above slot 0 and the mode line two, so the three formulas must change together.
  const int top = Wy(config_.WindowHeight() - lineHeight_ * (maxPoints - slot) - kLineMargin);
  // Blanked before the test for a lifted finger, so a lift leaves an empty row.
  painter.fillRect(kLineLeft, top, coordinateWidth_, lineHeight_, Qt::white);
  if (!cur.down) return;
  char text[48];
  // Shows the contact's raw panel coordinates, not the mapped pixels.
  std::snprintf(text, sizeof text, "P%02d,   %5d,%5d", cur.id, int(cur.x), int(cur.y));
  painter.setPen(ColorFor(cur.id));
  painter.drawText(kLineLeft, top + lineAscent_, text);
}

// Opens its own painter under the lock, so it must not be called from code that is already
// painting. Its maxPoints should be the capped value Draw uses, or the row will not line up with
// the slots.
void DrawCanvas::DrawReportRate(const std::string& text, int maxPoints) {
  {
    std::lock_guard lock(mutex_);
    QPainter painter(&image_);
    const QFont font = LineFont();
    painter.setFont(font);
    const QFontMetrics fm(font);
    const int top = Wy(config_.WindowHeight() - fm.height() * (maxPoints + 1) - kLineMargin);
    painter.fillRect(kLineLeft, top, fm.horizontalAdvance("Report Rate = 100") + 8, fm.height(), Qt::white);
    painter.setPen(Qt::black);
    painter.drawText(kLineLeft, top + fm.ascent(), QString::fromStdString(text));
    ++rateLines_;
  }
  if (onChanged) onChanged();
}

void DrawCanvas::ModeLine(QPainter& painter, uint8_t mode, int maxPoints) {
  const QFont font = LineFont();
  painter.setFont(font);
  const QFontMetrics fm(font);
  const int top = Wy(config_.WindowHeight() - fm.height() * (maxPoints + 2) - kLineMargin);
  // Erases exactly the width of the text before it, since mode texts vary in length.
  if (modeRight_ > 0) painter.fillRect(kLineLeft, top, modeRight_ - kLineLeft, fm.height(), Qt::white);
  const QString text = QString::fromStdString(FirmwareModeText(mode));
  painter.setPen(Qt::black);
  painter.drawText(kLineLeft, top + fm.ascent(), text);
  modeRight_ = kLineLeft + fm.horizontalAdvance(text);
  lastMode_ = mode;
}

// Draws only keys whose state changed since the last draw or clear. A key not yet pressed has no
// circle; a released one stays as a white circle until the next clear.
void DrawCanvas::Keys(QPainter& painter, const link::TouchState& state, int keyCount) {
  const int k = std::min<int>(keyCount, int(link::kMaxKeys));
  if (k <= 0) return;
  const int winW = config_.WindowWidth(), winH = config_.WindowHeight();
  for (int i = 0; i < k; ++i) {
    const uint8_t now = state.keys[size_t(i)] ? 1 : 0;
    if (now == keysShown_[size_t(i)]) continue;  // unchanged keys are not redrawn
    keysShown_[size_t(i)] = now;
    // Circles 25 wide at a pitch of 40: for a window 800 wide and 3 keys, the left values are 300,
    // 340 and 380.
    const int left = winW / 2 + 40 * (i - 1) - 20 * k;
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(now ? QColor(255, 0, 0) : QColor(255, 255, 255));
    painter.drawEllipse(Wx(left), Wy(winH / 2 + 25), 25, 25);
  }
}

}  // namespace tavrin::drawing
