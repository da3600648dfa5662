// The drawing canvas painted with known gestures; the checks look at pixels of the paint box
// (never at a golden PNG, which a font change would break).

#include "touchbench/drawing/draw_canvas.h"

#include <gtest/gtest.h>

#include <QDir>
#include <cmath>
#include <functional>

#include "link/session.h"
#include "platform/clock/event_loop.h"
#include "platform/fs/atomic_file.h"
#include "settings/settings_store.h"
#include "sim/scenario.h"
#include "tests/platform/clock_fixtures.h"

namespace tavrin::drawing {
namespace {

constexpr int kW = 400, kH = 300;

// A panel ten times the canvas: touch (x, y) lands on pixel (x / 10, y / 10).
link::DeviceInfo Panel(int maxPoints = 10) {
  link::DeviceInfo d;
  d.protocol = {2, 0, 0};
  d.resolutionX = kW * 10;
  d.resolutionY = kH * 10;
  d.maxPoints = uint8_t(maxPoints);
  return d;
}

struct Finger {
  int id;
  int x, y;  // canvas pixels
};

// Feeds reports one after the other, keeping the previous one as the decoder does.
class Gesture {
 public:
  Gesture(DrawCanvas& canvas, link::DeviceInfo device = Panel()) : canvas_(canvas), device_(device) {
    for (size_t s = 0; s < link::kSlots; ++s) state_.current[s].id = uint8_t(s);
  }
  // The fingers down in this report (by slot = id); the others are up where they were.
  void Report(std::vector<Finger> down) {
    state_.previous = state_.current;
    state_.previousTouchCount = state_.touchCount;
    for (auto& c : state_.current) c.down = 0;
    state_.touchCount = 0;
    for (const Finger& f : down) {
      auto& c = state_.current[size_t(f.id % int(link::kSlots))];
      c.down = 1;
      c.id = uint8_t(f.id);
      c.x = f.x * 10;
      c.y = f.y * 10;
      ++state_.touchCount;
    }
    canvas_.Draw(state_, device_);
  }
  void Lift() { Report({}); }
  link::TouchState& State() { return state_; }

 private:
  DrawCanvas& canvas_;
  link::DeviceInfo device_;
  link::TouchState state_;
};

CanvasConfig Config(DrawStyle style, bool fullScreen = false) {
  CanvasConfig c;
  c.width = kW;
  c.height = kH;
  c.style = style;
  c.fullScreen = fullScreen;
  c.margin = fullScreen ? 0 : 5;
  c.penWidth = 3;
  c.radius = 20;
  return c;
}

// Pixels that differ between two images, except those `allowed` says may.
int Differences(const QImage& a, const QImage& b, const std::function<bool(int, int)>& allowed = nullptr) {
  int n = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (a.pixel(x, y) != b.pixel(x, y) && !(allowed && allowed(x, y))) ++n;
  return n;
}

bool InCoordinateLines(int x, int y) { return x < 200 && y > kH - 240; }

void Save(const QImage& image, const char* name) {
  QDir().mkpath(TAVRIN_FORM_PNG_DIR);
  image.save(QString(TAVRIN_FORM_PNG_DIR) + "/" + name);
}

TEST(DrawCanvas, ATapLeavesOnlyTheLiftCircle) {
  DrawCanvas canvas;
  canvas.Configure(Config(DrawStyle::Line));
  Gesture g(canvas);
  const QImage before = canvas.Image();
  g.Report({{0, 300, 100}});
  g.Lift();
  const QImage after = canvas.Image();
  // Everything that changed is the circle of radius 5 around the tap (and the finger's line).
  EXPECT_EQ(Differences(before, after, [](int x, int y) {
              return std::hypot(x - 300, y - 100) <= 5 + 3 || InCoordinateLines(x, y);
            }),
            0);
  EXPECT_EQ(QColor(after.pixel(305, 100)), QColor(255, 0, 0)) << "the outline in the finger's colour";
  EXPECT_EQ(QColor(after.pixel(300, 100)), QColor(255, 255, 255)) << "white inside";
  EXPECT_GT(Differences(before, after), 0);
}

TEST(DrawCanvas, ALineFollowsTheStrokeInTheFingersColourAndWidth) {
  DrawCanvas canvas;
  canvas.Configure(Config(DrawStyle::Line));
  Gesture g(canvas);
  for (int x = 100; x <= 300; x += 20) g.Report({{1, x, 200}});  // finger 1: blue
  const QImage img = canvas.Image();
  Save(img, "DrawCanvas-line.png");
  for (int x = 100; x <= 300; x += 7) {
    EXPECT_EQ(QColor(img.pixel(x, 200)), QColor(0, 0, 255)) << x;
    EXPECT_EQ(QColor(img.pixel(x, 201)), QColor(0, 0, 255)) << x << ": three pixels wide";
    EXPECT_EQ(QColor(img.pixel(x, 199)), QColor(0, 0, 255)) << x;
    EXPECT_EQ(QColor(img.pixel(x, 203)), QColor(255, 255, 255)) << x << ": no wider";
  }
}

TEST(DrawCanvas, ABallPressLeavesTheBallAndTheLiftRestoresEveryPixel) {
  DrawCanvas canvas;
  canvas.Configure(Config(DrawStyle::Ball));
  Gesture g(canvas);
  // Over something drawn already: not-xor restores whatever was under the ball.
  canvas.DrawReportRate("Report Rate = 100", 10);
  const QImage before = canvas.Image();
  g.Report({{2, 200, 150}});
  g.Report({{2, 200, 150}});  // still: nothing more is drawn
  const QImage pressed = canvas.Image();
  EXPECT_NE(QColor(pressed.pixel(210, 150)), QColor(255, 255, 255)) << "the ball's outline";
  EXPECT_EQ(Differences(before, pressed, [](int x, int y) {
              return std::hypot(x - 200, y - 150) <= 11 || InCoordinateLines(x, y);
            }),
            0);
  g.Report({{2, 220, 160}});  // moves: the old ball goes, a new one comes
  g.Lift();
  EXPECT_EQ(Differences(before, canvas.Image()), 0) << "every pixel as it was";
}

TEST(DrawCanvas, ARegressionStrokeShowsTwoGreyGuidesAtTheRadius) {
  const QColor grey(128, 128, 128);
  // Grey pixels the gesture added (the decorations' text has grey shades of its own).
  auto newGrey = [&](const QImage& before, const QImage& after, int row) {
    int n = 0;
    for (int x = 0; x < kW; ++x) n += after.pixel(x, row) != before.pixel(x, row) && QColor(after.pixel(x, row)) == grey;
    return n;
  };
  DrawCanvas canvas;
  canvas.Configure(Config(DrawStyle::Regression));
  Gesture g(canvas);
  const QImage before = canvas.Image();
  for (int x = 50; x <= 350; x += 10) g.Report({{0, x, 150}});
  g.Lift();
  const QImage img = canvas.Image();
  Save(img, "DrawCanvas-regression.png");
  // Slope 0: s = 1, the guides 20 pixels above and below, dotted, across the whole width.
  EXPECT_GT(newGrey(before, img, 130), kW / 5);
  EXPECT_GT(newGrey(before, img, 170), kW / 5);
  for (int y = 0; y < kH; ++y) {
    if (y == 130 || y == 170) continue;
    EXPECT_EQ(newGrey(before, img, y), 0) << "grey only on the guides: row " << y;
  }
  // A stroke that never moves draws no guides; a second finger abandons the stroke.
  for (auto gesture : std::vector<std::function<void(Gesture&)>>{
           [](Gesture& s) {
             s.Report({{0, 200, 100}});
             s.Report({{0, 200, 100}});
             s.Lift();
           },
           [](Gesture& s) {
             for (int x = 50; x <= 200; x += 10) s.Report({{0, x, 100}});
             s.Report({{0, 210, 100}, {1, 300, 250}});
             s.Report({{0, 220, 100}});
             s.Lift();
           }}) {
    DrawCanvas other;
    other.Configure(Config(DrawStyle::Regression));
    const QImage clean = other.Image();
    Gesture s(other);
    gesture(s);
    const QImage o = other.Image();
    int greys = 0;
    for (int y = 0; y < kH; ++y) greys += newGrey(clean, o, y);
    EXPECT_EQ(greys, 0);
  }
}

TEST(DrawCanvas, IdsFromTenKeepTheLastColour) {
  DrawCanvas canvas;
  canvas.Configure(Config(DrawStyle::Line));
  Gesture g(canvas);
  g.Report({{3, 50, 50}});
  g.Report({{3, 100, 50}});  // green line
  // Slots are drawn up to the maximum point count included: id 10 on a ten-point panel.
  g.Report({{10, 50, 100}});
  g.Report({{10, 100, 100}});  // id 10: the colour last used
  const QImage img = canvas.Image();
  EXPECT_EQ(QColor(img.pixel(75, 50)), QColor(0, 128, 0));
  EXPECT_EQ(QColor(img.pixel(75, 100)), QColor(0, 128, 0));
  EXPECT_EQ(FingerColor(9), QColor(128, 128, 128));
}

TEST(DrawCanvas, HotZonesFireOnlyOnPressAndReleaseInside) {
  DrawCanvas canvas;
  canvas.Configure(Config(DrawStyle::Line, true));
  bool closed = false;
  canvas.onCloseRequest = [&] { closed = true; };
  Gesture g(canvas);
  const QImage clean = canvas.Image();
  auto scribble = [&] {
    g.Report({{0, 150, 40}});
    g.Report({{0, 250, 40}});
    g.Lift();
  };
  scribble();
  ASSERT_GT(Differences(clean, canvas.Image()), 0);
  // Down outside, slid into the clear zone, lifted there: nothing.
  g.Report({{0, 100 - 70, 150}});
  g.Report({{0, 100, 150}});
  g.Lift();
  EXPECT_GT(Differences(clean, canvas.Image()), 0);
  // Two fingers: the zones are ignored.
  g.Report({{0, 100, 150}, {1, 350, 20}});
  g.Report({{0, 100, 150}, {1, 350, 20}});
  g.Lift();
  EXPECT_GT(Differences(clean, canvas.Image()), 0);
  // A tap inside the clear zone clears.
  scribble();
  g.Report({{0, 100, 150}});
  g.Lift();
  EXPECT_EQ(Differences(clean, canvas.Image(), InCoordinateLines), 0);
  EXPECT_FALSE(closed);
  // A tap inside the exit zone asks to close.
  g.Report({{0, 300, 150}});
  g.Lift();
  EXPECT_TRUE(closed);
}

TEST(DrawCanvas, MappingSizeRuleAndTheTextLines) {
  // "1/2 Screen" on 1920 × 1080: 960 × 540 framed by 5 pixels; "User Defined" 3000 × 2000
  // shrinks to the screen less 60 pixels; full screen has the hot zones.
  settings::SettingsValues v;
  v.canvasSizeSelect = 1;
  CanvasConfig c = ConfigFromSettings(v, {1920, 1080});
  EXPECT_EQ(c.width, 960);
  EXPECT_EQ(c.height, 540);
  EXPECT_EQ(c.margin, 5);
  EXPECT_FALSE(c.fullScreen);
  v.canvasSizeSelect = 3;
  v.canvasH = "3000";
  v.canvasV = "2000";
  c = ConfigFromSettings(v, {1920, 1080});
  EXPECT_EQ(c.width, 1920);
  EXPECT_EQ(c.height, 1020);
  v.canvasSizeSelect = 0;
  v.penSize = 4;
  v.regressionRadius = 2;
  v.switches[settings::kBalls] = true;
  c = ConfigFromSettings(v, {1920, 1080});
  EXPECT_TRUE(c.fullScreen);
  EXPECT_EQ(c.width, 1920);
  EXPECT_EQ(c.penWidth, 4);
  EXPECT_EQ(c.radius, 10);
  EXPECT_EQ(c.style, DrawStyle::Ball);
  EXPECT_EQ(FirmwareModeText(0xC5), "FW Moode = Normal,Water,Thumb(Grouping),De-Large,");

  // With Inverse X the decoder stores resolution − X: a touch at X = 0 is at the right edge.
  DrawCanvas canvas;
  CanvasConfig small = Config(DrawStyle::Line);
  canvas.Configure(small);
  link::DeviceInfo d = Panel();
  Gesture g(canvas, d);
  link::TouchState& s = g.State();
  s.previous = s.current;
  s.current[0] = {1, 0, 0, int32_t(d.resolutionX) - 0, 1500};
  s.touchCount = 1;
  canvas.Draw(s, d);
  s.previous = s.current;
  s.current[0].down = 0;
  s.previousTouchCount = 1;
  s.touchCount = 0;
  canvas.Draw(s, d);
  const QImage img = canvas.Image();
  EXPECT_EQ(QColor(img.pixel(kW - 5, 150)), QColor(255, 0, 0)) << "the lift circle at the right edge";
  // A panel whose resolution is still 0 draws nothing (no division by zero).
  link::DeviceInfo zero = Panel();
  zero.resolutionX = 0;
  DrawCanvas none;
  none.Configure(small);
  const QImage empty = none.Image();
  Gesture z(none, zero);
  z.Report({{0, 100, 100}});
  z.Lift();
  EXPECT_EQ(Differences(empty, none.Image(), InCoordinateLines), 0);
}

// The static "FW Mode = " label stands above the coordinate lines from the first show on, at the
// height the controller's maximum points give it; the mode line replaces it, not writes over it.
TEST(DrawCanvas, TheFirmwareModeLabelStandsAboveTheCoordinateLines) {
  const auto darkRows = [](const QImage& img) {
    std::vector<int> rows;
    for (int y = 1; y < img.height() - 1; ++y)  // inside the frame
      for (int x = 16; x < 60; ++x)
        if (qGray(img.pixel(x, y)) < 128) {
          rows.push_back(y);
          break;
        }
    return rows;
  };
  std::vector<int> tops;
  for (const int points : {5, 10}) {
    CanvasConfig c = Config(DrawStyle::Line);
    c.height = 600;
    c.maxPoints = points;
    DrawCanvas canvas;
    canvas.Configure(c);
    canvas.Clear();
    const std::vector<int> rows = darkRows(canvas.Image());
    // Below the logo, slogan and the two labels: the mode label's rows.
    std::vector<int> low;
    for (int y : rows)
      if (y > c.WindowHeight() / 2) low.push_back(y);
    ASSERT_FALSE(low.empty()) << points << " points: no label";
    tops.push_back(low.front());
    EXPECT_LT(low.back(), c.WindowHeight() - 50 - 2 * 10) << points << ": above the coordinate lines";
  }
  // Five more points, five text lines higher up.
  EXPECT_GE(tops[0] - tops[1], 5 * 10);
  EXPECT_LE(tops[0] - tops[1], 5 * 25);
}

// The whole touch path on the simulator: a press that holds and lifts, a second finger joining
// a stroke, a touch key pressed and released, the firmware-mode byte changing.
TEST(DrawCanvasFlow, GesturesThroughTheDecoderOntoTheCanvas) {
  ::tavrin::testing::Watchdog dog(60);
  std::string text = ReadWholeFile(*sim::ResolveScenario("bridge-stroke")).value_or("");
  text = text.substr(0, text.find("[gesture:"));
  text.replace(text.find("max_points = 10"), 15, "max_points = 10\nkeys = 3");
  text +=
      "[gesture:hold]\ndevice = main\nfingers = 1\nfrom_x = 1000\nfrom_y = 1000\nstart_ms = 2000\n"
      "duration_ms = 300\nmodes = 1,5\nmode_ms = 150\n"
      "[gesture:join]\ndevice = main\nfingers = 2\nfrom_x = 500\nfrom_y = 2000\nto_x = 3000\nto_y = 3500\n"
      "spacing = 300\nstart_ms = 2500\nduration_ms = 500\njoin_ms = 250\n"
      "[gesture:key]\ndevice = main\nkey = 1\nstart_ms = 3200\nduration_ms = 200\n";
  VirtualEventLoop loop;
  sim::SimBus bus(loop.Time());
  std::string error;
  ASSERT_TRUE(sim::LoadScenario(bus, text, &error)) << error;
  ::setenv("TAVRIN_OVERRIDE_INI", "/nonexistent/Tavrin.ini", 1);
  settings::SettingsStore settings("/nonexistent/TouchBenchPara.ini", std::nullopt);
  link::RecordingSink sink;
  link::LinkSession session(bus, loop, sink, settings, link::LoadOverrideSettings(), true, "test");
  DrawCanvas canvas;
  session.Touch().canvas = &canvas;
  ASSERT_EQ(session.Connect(), link::LinkSession::Outcome::Connected);
  CanvasConfig config = Config(DrawStyle::Line);
  config.width = 800;
  config.height = 600;
  config.bridge = true;  // protocol 3 behind a bridge: the screen area (0, 0)~(4095, 4095) maps
  canvas.Configure(config);
  session.Flags().DrawingActive = true;
  auto at = [](int touch, int size) { return touch * size / 4095; };
  auto ink = [](const QImage& img, int top, int bottom, QColor c) {
    int n = 0;
    for (int y = std::max(0, top); y < std::min(img.height(), bottom); ++y)
      for (int x = 16; x < 300; ++x) n += QColor(img.pixel(x, y)) == c;
    return n;
  };
  // The hold, with the firmware mode "Normal" then "Normal,Water".
  loop.PumpWait(2200 - int(loop.MillisecondClock()));
  const int modeTop = 600 - 120, modeBottom = 600 - 60;  // two rows above the coordinate lines
  const int modeInk = ink(canvas.Image(), modeTop - 200, modeBottom, Qt::black);
  // Lifted: the lift circle where it was held, and nothing else of it.
  loop.PumpWait(3100 - int(loop.MillisecondClock()));
  QImage img = canvas.Image();
  EXPECT_EQ(QColor(img.pixel(at(1000, 800) + 5, at(1000, 600))), QColor(255, 0, 0)) << "the hold's lift circle";
  // The second finger joined half-way: its line (blue) ends where it lifted but does not begin
  // where the first finger began.
  EXPECT_EQ(QColor(img.pixel(at(3300, 800) + 5, at(3500, 600))), QColor(0, 0, 255)) << "finger 1's lift";
  int firstBlue = img.width();
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (QColor(img.pixel(x, y)) == QColor(0, 0, 255) && y > 250) firstBlue = std::min(firstBlue, x);
  EXPECT_GT(firstBlue, at(800 + 2500 / 2, 800) - 20) << "finger 1 came down half-way";
  EXPECT_EQ(QColor(img.pixel(at(500, 800) + 2, at(2000, 600) + 1)), QColor(255, 0, 0)) << "finger 0 from the start";
  // The mode byte went back to 0 with the next gesture: the line is shorter now.
  EXPECT_GT(modeInk, ink(img, modeTop - 200, modeBottom, Qt::black) + 20) << "\"Normal,\" was shown, then blanked";
  // The key: pressed, its indicator red; released, white again.
  loop.PumpWait(3300 - int(loop.MillisecondClock()));
  img = canvas.Image();
  const int k = 3, keyLeft = 810 / 2 + 40 * (1 - 1) - 20 * k - 5, keyTop = 610 / 2 + 25 - 5;
  EXPECT_EQ(QColor(img.pixel(keyLeft + 12, keyTop + 12)), QColor(255, 0, 0)) << "key 1 held";
  loop.PumpWait(500);
  img = canvas.Image();
  EXPECT_EQ(QColor(img.pixel(keyLeft + 12, keyTop + 12)), QColor(255, 255, 255)) << "key 1 released";
  Save(img, "DrawCanvas-flow.png");
  session.Flags().DrawingActive = false;
  session.Disconnect();
  session.Touch().canvas = nullptr;
  ::unsetenv("TAVRIN_OVERRIDE_INI");
}

}  // namespace
}  // namespace tavrin::drawing
