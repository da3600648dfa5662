// What the charts show: the option items and their quantities, the 3-D value axis, the wheel
// zoom, the mark sizes and the paint pacing.

#include <gtest/gtest.h>

#include <memory>

#include "capview2/display.h"

namespace tavrin::capview2 {
namespace {

TEST(ChartItems, ZeroToThreeExcludeEachOtherAndPickTheQuantity) {
  ChartOptions o;
  EXPECT_EQ(o.Quantity(), OptionFunction::None);
  o.Set(kItemMax, true);
  o.Set(kItem3D, true);
  o.Set(kItemMin, true);  // "Min Value" while "Max Value" is checked
  EXPECT_FALSE(o.checked[kItemMax]);
  EXPECT_TRUE(o.checked[kItemMin]);
  EXPECT_TRUE(o.checked[kItem3D]);  // the others are independent
  EXPECT_EQ(o.Quantity(), OptionFunction::Min);
  o.Set(kItemSignal, true);
  EXPECT_EQ(o.Quantity(), OptionFunction::Signal);
  o.Set(kItemSignal, false);
  EXPECT_EQ(o.Quantity(), OptionFunction::None);
  EXPECT_EQ(ChartItemTexts(true)[0], "Max/Min line");
  EXPECT_EQ(ChartItemTexts(false)[2], "Delta Value");
}

TEST(ChartItems, EachQuantityComesFromItsMatrix) {
  auto s = std::make_unique<FrameStore>();
  At(s->NodeFrame, 2, 3) = 100;
  At(s->MaxFrame, 2, 3) = 130;
  At(s->MinFrame, 2, 3) = 90;
  At(s->RefFrame, 2, 3) = 120;
  const struct {
    OptionFunction q;
    int32_t want;
  } cases[] = {{OptionFunction::None, 100}, {OptionFunction::Max, 130}, {OptionFunction::Min, 90},
               {OptionFunction::Delta, 40}, {OptionFunction::Signal, 20}};
  for (const auto& c : cases) EXPECT_EQ(DisplayedValue(*s, c.q, 2, 3), c.want) << int(c.q);
  // The delta is a magnitude even where the minimum still holds its start value above the maximum.
  At(s->MaxFrame, 1, 1) = INT32_MIN;
  At(s->MinFrame, 1, 1) = INT32_MAX;
  EXPECT_EQ(DisplayedValue(*s, OptionFunction::Delta, 1, 1), INT32_MAX);
  std::vector<int32_t> m;
  DisplayedMatrix(*s, OptionFunction::None, 3, 4, m);
  ASSERT_EQ(m.size(), 12u);
  EXPECT_EQ(m[1 + 2 * 3], 100);  // (x − 1) + (y − 1)·columns
}

TEST(ValueAxis, ScaleEditsFixItAndAutoScaleFollowsTheAverage) {
  const std::vector<int32_t> flat = {100, 105, 110, 95};  // average 102
  ValueAxis a = ValueAxisFor(false, "100", "900", flat);
  EXPECT_FALSE(a.automatic);
  EXPECT_EQ(a.minimum, 100);
  EXPECT_EQ(a.maximum, 900);
  a = ValueAxisFor(false, "", "abc", flat);  // empty and non-numbers count as 0
  EXPECT_EQ(a.minimum, 0);
  EXPECT_EQ(a.maximum, 0);
  a = ValueAxisFor(true, "0", "255", flat);
  EXPECT_FALSE(a.automatic);
  EXPECT_EQ(a.minimum, 82);
  EXPECT_EQ(a.maximum, 122);
  a = ValueAxisFor(true, "0", "255", {100, 100, 100, 160});  // 160 is beyond average + 20
  EXPECT_TRUE(a.automatic);
  // The average is truncated: (−1 + −2) / 2 → −1.
  a = ValueAxisFor(true, "0", "0", {-1, -2});
  EXPECT_EQ(a.minimum, -21);
}

TEST(Zoom, WheelStepsOfFourBetweenFortyAndTwoHundred) {
  int z = 100;
  for (int i = 0; i < 40; ++i) z = WheelZoom(z, -120);
  EXPECT_EQ(z, 200);
  for (int i = 0; i < 40; ++i) z = WheelZoom(z, 120);
  EXPECT_EQ(z, 40);
  EXPECT_EQ(WheelZoom(100, -120), 104);
  EXPECT_EQ(WheelZoom(100, 0), 100);
}

TEST(MarkFont, FollowsTheTableByScreenAndChannels) {
  const struct {
    int width, channels;
    bool wide, play;
    int want;
  } cases[] = {
      {1280, 30, false, false, 15},  // 20 × 30 panel: 18 − 3
      {1280, 20, false, false, 17},
      {800, 20, false, false, 11},
      {1023, 61, false, false, 7},   // 7 − 3, but at least 7
      {1024, 30, false, false, 9},
      {1920, 40, false, false, 15},
      {1920, 127, false, false, 7},
      {1920, 50, true, false, 7},    // 14 − 8 → at least 7
      {1920, 20, true, false, 10},
      {1920, 20, false, true, 13},   // play mode: 2 less
      {640, 20, false, false, 11},   // narrower than 800: the 800 row
  };
  for (const auto& c : cases)
    EXPECT_EQ(MarkFontSize(c.width, c.channels, c.wide, c.play), c.want) << c.width << " " << c.channels;
}

TEST(PaintPacer, AtMostOnePaintPerPeriodAndTheLastFrameIsNotLost) {
  PaintPacer p(16);
  int paints = 0;
  int64_t pendingDue = -1;
  // 1000 frames in one second.
  for (int64_t t = 0; t < 1000; ++t) {
    if (pendingDue >= 0 && t >= pendingDue) {
      p.Painted(t);
      ++paints;
      pendingDue = -1;
    }
    if (p.Arrived(t)) ++paints;
    else if (pendingDue < 0) pendingDue = p.DueAt();
  }
  EXPECT_LE(paints, 63);
  EXPECT_GE(paints, 59);
  EXPECT_TRUE(p.Held());  // the last frame waits for its paint
  PaintPacer slow(16);
  for (int64_t t = 0; t < 1000; t += 40) EXPECT_TRUE(slow.Arrived(t));  // 25 frames a second: every one
}

}  // namespace
}  // namespace tavrin::capview2
