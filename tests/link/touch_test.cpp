// Touch reports in each layout, the printed lines and the report counter.

#include <gtest/gtest.h>

#include "link/touch_decoder.h"
#include "sim/sim_bus.h"
#include "sim/touch_generator.h"

namespace tavrin::link {
namespace {

// Feeds hand-built and simulator-generated reports to one TouchDecoder and checks the contact
// table, key and scroll bar state, printed text and report count that come out. Each test first
// describes a controller through Device, since the protocol stored in info tells the decoder how
// to read the bytes, then passes a report to DecodeTpAnswer, DecodeTouch or DecodeTouchKey.
// Contacts, pressed keys and the count persist in the decoder between calls, so the order of
// reports within a test matters, and loops over several cases call Reset before each one.
struct Touch : ::testing::Test {
  Touch()
      : bus(loop.Time()),
        link(bus, loop, sink, {}),
        info(loop.Time()),
        decoder(link, info, flags, switches, false) {
    flags.PrintAnswers = true;
    // The controller for tests that never call Device themselves, such as the seventh-contact and
    // key tests.
    Device({3, 2, 0}, 10, 4096, 4096);
  }
  void Device(std::array<uint8_t, 3> protocol, uint8_t maxPoints, uint32_t rx, uint32_t ry) {
    info.Update([&](DeviceInfo& d) {
      d.protocol = protocol;
      d.maxPoints = maxPoints;
      d.resolutionX = rx;
      d.resolutionY = ry;
    });
  }
  // Bytes 0 to 3 are the header and the payload starts at byte 4. The pairs are written last, so
  // they can also override the header; bytes not named stay zero.
  static Report Answer(uint8_t length, std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
    Report r{};
    r[0] = 3;
    r[1] = 0xA3;
    r[2] = 0x10;
    r[3] = length;
    for (auto [i, v] : bytes) r[i] = v;
    return r;
  }
  // A protocol-3 contact in slot s (slots 6 and up sit one byte later).
  static void P3(Report& r, int s, bool down, int x, int y) {
    // Slot 5 starts at 5 + 25 = 30, slot 6 at 6 + 30 = 36. X 4000 is 0x0FA0, so a pressed contact
    // stores 0x8F, 0xA0: bit 7 is the down flag, and six bits remain for the high part, which
    // limits a coordinate to 16383.
    const size_t e = (s >= 6 ? 6 : 5) + 5 * size_t(s);
    r[e] = uint8_t((down ? 0x80 : 0) | (x >> 8 & 0x3F));
    r[e + 1] = uint8_t(x);
    r[e + 2] = uint8_t(y >> 8 & 0x3F);
    r[e + 3] = uint8_t(y);
  }
  // Members are constructed in this order, and the later ones are built from the earlier: bus from
  // loop's clock, link from bus, loop and sink, decoder from link, info, flags and switches.
  // Moving one above something it needs would pass on an object not yet constructed.
  VirtualEventLoop loop;
  sim::SimBus bus;
  RecordingSink sink;
  HidLink link;
  DeviceInfoStore info;
  ConsumerFlags flags;
  ReceiveSwitches switches;
  TouchDecoder decoder;
};

TEST_F(Touch, Protocol3ContactsLinesAndChangedData) {
  Device({3, 2, 0}, 2, 4096, 4096);
  Report r = Answer(11, {});
  P3(r, 0, true, 100, 200);
  P3(r, 1, true, 4000, 31);
  auto p = decoder.DecodeTpAnswer(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, " P00  ,  100,  200, P01  , 4000,   31,");
  EXPECT_EQ(p->color, TextColor::Purple);
  switches.printChange = true;
  EXPECT_EQ(decoder.DecodeTpAnswer(r)->text, "");  // the same coordinates again: nothing
  P3(r, 1, false, 4000, 31);
  p = decoder.DecodeTpAnswer(r);
  // One changed contact brings back the whole line, including the unchanged P00.
  EXPECT_EQ(p->text, " P00  ,  100,  200, P01_*, 4000,   31,");
  EXPECT_EQ(p->color, TextColor::Red);  // a contact just released
  // The suppressed repeat counts too, which makes three; taking the count also clears it.
  EXPECT_EQ(decoder.TakeReportCount(), 3u);
  EXPECT_EQ(decoder.TakeReportCount(), 0u);
}

TEST_F(Touch, Protocol3SeventhContactNeedsTheLongerAnswer) {
  // Counted from byte 4, 31 bytes end at byte 34, the last of slot 5's five, and 37 end at byte
  // 40, the last of slot 6's. With 36 the seventh contact is one byte short. All ten slots are
  // filled each time, so the length alone decides.
  for (auto [length, contacts] : {std::pair{31, 6}, {36, 6}, {37, 7}}) {
    Report r = Answer(uint8_t(length), {});
    for (int s = 0; s < 10; ++s) P3(r, s, true, 10 * s + 1, 5);
    decoder.Reset();
    decoder.DecodeTpAnswer(r);
    EXPECT_EQ(decoder.State().touchCount, contacts) << length;
  }
}

TEST_F(Touch, UsbLayoutAndAReportWithoutEntries) {
  Device({2, 8, 2}, 10, 4096, 4096);
  Report r{};
  r[1] = 0x01;
  r[1 + 0] = 0x40 | 3;  // entry 0: down, id 3 (byte 1 is also the kind byte here)
  // Low byte first: 0x34, 0x12 gives 0x1234. That is 4660, above the 4096 resolution, and it is
  // expected back unclipped.
  r[2] = 0x34;
  r[3] = 0x12;
  r[4] = 0x78;
  r[5] = 0x06;
  r[55] = 1;
  EXPECT_TRUE(decoder.DecodeTouch(r, false));
  // A copy, so checks after a later decode must call State() again.
  TouchState s = decoder.State();
  EXPECT_EQ(s.current[3].down, 1);
  EXPECT_EQ(s.current[3].x, 0x1234);
  EXPECT_EQ(s.current[3].y, 0x0678);
  r[55] = 0;  // no entries: the table stays, no change, still counted
  EXPECT_FALSE(decoder.DecodeTouch(r, false));
  EXPECT_EQ(decoder.State().current[3].down, 1);
  EXPECT_EQ(decoder.TakeReportCount(), 2u);
  r[55] = 1;
  r[1] = 3;  // carried with bit 6 clear: released
  EXPECT_TRUE(decoder.DecodeTouch(r, false));
  EXPECT_EQ(decoder.State().current[3].down, 0);
}

TEST_F(Touch, BridgeRawLayoutWithInversion) {
  Device({1, 0, 0}, 2, 2048, 1024);
  decoder.inverseX = true;
  Report r{};
  r[1] = 3;  // entry 0: state 3 = down, id 0, X 100, Y 50
  r[2] = 0;
  r[3] = 100;
  r[5] = 50;
  r[8] = 1;  // entry 1: up, id 1
  EXPECT_TRUE(decoder.DecodeTouch(r, true));
  // Inversion subtracts from the resolution itself, not from the resolution minus one: 2048 - 100
  // = 1948. Y keeps its value.
  EXPECT_EQ(decoder.State().current[0].x, 1948);
  EXPECT_EQ(decoder.State().current[0].y, 50);
}

TEST_F(Touch, Protocol2IdsKeysAndBar) {
  Device({2, 8, 2}, 5, 4096, 4096);
  // Byte 4 is the number of entries, and each takes five bytes. Coordinates are high byte first:
  // 0x01, 0x00 is X 0x0100.
  Report r = Answer(20, {{4, 1}, {5, 0x81}, {6, 0x01}, {7, 0x00}, {8, 0x02}, {9, 0x00}});
  decoder.DecodeTpAnswer(r);  // id 1 in a 1-based report: slot 0
  EXPECT_EQ(decoder.State().current[0].down, 1);
  EXPECT_EQ(decoder.State().current[0].x, 0x0100);
  EXPECT_EQ(decoder.State().current[0].y, 0x0200);
  // A contact, then the scroll bar (an entry with bit 6 set and byte 2 = 1).
  Report bar = Answer(20, {{4, 2}, {5, 0x81}, {6, 0x01}, {8, 0x02},
                           {10, 0xC0}, {11, 0}, {12, 1}, {13, 0x34}, {14, 0x12}});
  decoder.DecodeTpAnswer(bar);
  EXPECT_TRUE(decoder.State().barTouched);
  // Unlike the contact coordinates in the same report, the bar value is low byte first: 0x34,
  // 0x12.
  EXPECT_EQ(decoder.State().barValue, 0x1234);
  Report none = Answer(20, {{4, 0}});
  decoder.DecodeTpAnswer(none);  // no entries: everything up
  EXPECT_FALSE(decoder.State().barTouched);
}

TEST_F(Touch, TouchKeysAndProtocol3KeyHits) {
  Report key{};
  key[1] = 0xA0;
  key[4] = 0x81;
  key[5] = 5;
  EXPECT_EQ(decoder.DecodeTouchKey(key)->text, "Touch Key 05 Down");
  key[4] = 0x80;
  EXPECT_EQ(decoder.DecodeTouchKey(key)->text, "Touch Key 05 Off");
  key[4] = 0x81;
  key[5] = 45;  // beyond the 40 keys: ignored
  EXPECT_EQ(decoder.DecodeTouchKey(key)->text, "");
  EXPECT_EQ(decoder.State().keysDown, 0);

  info.Update([](DeviceInfo& d) {
    d.keysRead = d.keyCount = 1;
    // The contact at 200, 3900 below lies inside this key's area, 0 to 400 across and 3800 to 4000
    // down.
    d.keys[0] = {158, 0, 3800, 400, 4000, 0xFF, 0, "KEY_BACK"};
  });
  Report r = Answer(6, {});
  P3(r, 0, true, 200, 3900);
  const auto p = decoder.DecodeTpAnswer(r);
  EXPECT_TRUE(decoder.State().keyHit);
  EXPECT_EQ(decoder.State().keys[0], 1);
  EXPECT_NE(p->text.find("Touch Key 00 Down, "), std::string::npos);  // a USB link: numbered
}

// What the simulator's gestures send is what the decoders read, in every layout.
TEST_F(Touch, GeneratedReportsDecodeInEveryLayout) {
  // answer picks DecodeTpAnswer over DecodeTouch; bridgeLayout matters only for the latter.
  struct Case {
    sim::TouchLayout layout;
    std::array<uint8_t, 3> protocol;
    bool answer, bridgeLayout;
    int fingers;
  } cases[] = {{sim::TouchLayout::Protocol3, {3, 2, 0}, true, false, 10},
               {sim::TouchLayout::Protocol2, {2, 8, 2}, true, false, 5},
               {sim::TouchLayout::Protocol1, {1, 0, 0}, true, false, 2},
               {sim::TouchLayout::Usb, {2, 8, 2}, false, false, 10},
               {sim::TouchLayout::BridgeRaw, {1, 0, 0}, false, true, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.layout));
    Device(c.protocol, 10, 8192, 8192);
    decoder.Reset();
    sim::Gesture g;
    g.layout = c.layout;
    g.fingers = c.fingers;
    g.spacing = 500;
    auto bytes = sim::TouchReport(g, 120, 3456, true);
    Report r{};
    // std::copy does not check the destination's size, so a generated report must fit in Report.
    std::copy(bytes.begin(), bytes.end(), r.begin());
    if (c.answer) {
      decoder.DecodeTpAnswer(r);
    } else {
      decoder.DecodeTouch(r, c.bridgeLayout);
    }
    const TouchState s = decoder.State();
    EXPECT_EQ(s.touchCount, c.fingers);
    for (int i = 0; i < c.fingers; ++i) {
      EXPECT_EQ(s.current[size_t(i)].x, 120 + 500 * i) << i;
      EXPECT_EQ(s.current[size_t(i)].y, 3456) << i;
    }
  }
  // A key, both ways a controller reports one, and the protocol-2 scroll bar.
  sim::Gesture key;
  key.key = 4;
  Device({3, 2, 0}, 10, 4096, 4096);
  auto down = sim::TouchReport(key, 0, 0, true);
  Report r{};
  std::copy(down.begin(), down.end(), r.begin());
  EXPECT_EQ(decoder.DecodeTouchKey(r)->text, "Touch Key 04 Down");
  key.layout = sim::TouchLayout::Protocol2;
  Device({2, 8, 2}, 10, 4096, 4096);
  decoder.Reset();
  down = sim::TouchReport(key, 0, 0, true);
  std::copy(down.begin(), down.end(), r.begin());
  // The same key 4 that DecodeTouchKey printed as 04 is expected as 05 here.
  EXPECT_EQ(decoder.DecodeTpAnswer(r)->text, "Touch Key 05 Down, ");
  sim::Gesture bar;
  bar.layout = sim::TouchLayout::Protocol2;
  bar.bar = true;
  // The third-from-last argument, otherwise X, sets the bar position; 300 needs both bytes of the
  // value.
  auto slide = sim::TouchReport(bar, 300, 0, true);
  std::copy(slide.begin(), slide.end(), r.begin());
  decoder.DecodeTpAnswer(r);
  EXPECT_TRUE(decoder.State().barTouched);
  EXPECT_EQ(decoder.State().barValue, 300);
}

TEST(ReportRate, Texts) {
  // The number is padded to three places. The first flag selects the bridge wording, and the
  // second turns it back to the plain one.
  EXPECT_EQ(ReportRateText(7, false, false, true, true), "Report Rate:  7");
  EXPECT_EQ(ReportRateText(120, true, false, true, true), "Bridge Sample Rate:120");
  EXPECT_EQ(ReportRateText(120, true, true, true, true), "Report Rate:120");
}

}  // namespace
}  // namespace tavrin::link
