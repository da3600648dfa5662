// The acquisition's tables: protocol thresholds at their edges, the data-type list per family,
// the data mode per row, the frame loop per row, and the frame assembly's handling of what a
// report claims.

#include <gtest/gtest.h>

#include "capview2/acquisition.h"
#include "capview2/frame_assembly.h"

namespace tavrin::capview2 {
namespace {

constexpr uint32_t V(int a, int b, int c) { return uint32_t(a) << 16 | uint32_t(b) << 8 | uint32_t(c); }

TEST(CdcThresholds, EachThresholdAtItsEdges) {
  struct Case {
    const char* name;
    ProtocolThreshold t;
    uint32_t below, at;
  };
  const Case cases[] = {
      {"busy 1.x", threshold::kBusyCheck, V(1, 4, 255), V(1, 5, 0)},
      {"busy 2.x", threshold::kBusyCheck, V(2, 1, 9), V(2, 2, 0)},
      {"kernel 2.x", threshold::kKernelQuery, V(2, 0, 9), V(2, 1, 0)},
      {"new 1.x", threshold::kNewProtocol, V(1, 5, 9), V(1, 6, 0)},
      {"new 2.x", threshold::kNewProtocol, V(2, 2, 9), V(2, 3, 0)},
      {"newer 1.x", threshold::kNewerProtocol, V(1, 6, 9), V(1, 7, 0)},
      {"newer 2.x", threshold::kNewerProtocol, V(2, 3, 9), V(2, 4, 0)},
      {"newer 3.x", threshold::kNewerProtocol, V(3, 0, 99), V(3, 1, 0)},
      {"family 2/3 CDC", threshold::kFamily23Cdc, V(2, 3, 4), V(2, 3, 5)},
      {"family 13 2.x", threshold::kFamily13From11, V(2, 7, 1), V(2, 7, 2)},
      {"family 13 3.x", threshold::kFamily13From11, V(3, 0, 1), V(3, 0, 2)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Meets(c.below, c.t)) << c.name;
    EXPECT_TRUE(Meets(c.at, c.t)) << c.name;
  }
  // Any 3.x where the threshold says so; no 1.x for the family-13 rule; nothing for major 0.
  EXPECT_TRUE(Meets(V(3, 0, 0), threshold::kNewProtocol));
  EXPECT_FALSE(Meets(V(1, 99, 99), threshold::kFamily13From11));
  EXPECT_FALSE(Meets(V(0, 9, 9), threshold::kBusyCheck));

  EXPECT_FALSE(KeysInFrameProtocol(V(3, 9, 10)));
  EXPECT_TRUE(KeysInFrameProtocol(V(3, 0, 11)));
  EXPECT_FALSE(KeysInFrameProtocol(V(2, 8, 0)));
  EXPECT_TRUE(KeysInFrameProtocol(V(2, 8, 1)));
  // The stop sequence's busy check: decimal digits read as hexadecimal digits.
  EXPECT_FALSE(UsbStopBusyCheck({2, 3, 7}));
  EXPECT_TRUE(UsbStopBusyCheck({2, 3, 8}));
  EXPECT_TRUE(UsbStopBusyCheck({2, 3, 10}));  // "10" reads 0x10
  EXPECT_FALSE(UsbStopBusyCheck({2, 2, 99}));

  EXPECT_EQ(FamilyFromKernel(12, V(2, 4, 0)), 10);
  EXPECT_EQ(FamilyFromKernel(11, V(2, 7, 2)), 13);
  EXPECT_EQ(FamilyFromKernel(11, V(2, 7, 1)), 11);
  EXPECT_EQ(FamilyFromKernel(14, V(3, 0, 0)), 1);
  EXPECT_EQ(FamilyFromKernel(0, V(3, 0, 0)), 1);
}

TEST(CdcDataTypes, ListDisabledItemsAndInitialChoicePerFamily) {
  struct Case {
    int family;
    uint32_t protocol;
    std::vector<std::string> items;
    std::vector<bool> enabled;
    int initial;
    bool dataFormatEnabled, dataTypeEnabled, showDataFormat;
  };
  const std::vector<std::string> kDefault = {"Trace Loading", "All Node: X Driven", "All Node: Y Driven", "Pure Raw Data"};
  const Case cases[] = {
      {1, V(2, 3, 0), kDefault, {true, true, true, true}, 0, false, true, true},
      {1, V(2, 2, 9), kDefault, {true, true, true, true}, 0, false, false, true},
      {4, V(1, 6, 0), kDefault, {false, true, true, true}, 1, true, true, true},
      {4, V(1, 5, 0), kDefault, {false, true, true, true}, 1, true, false, true},
      {6, V(2, 8, 2), kDefault, {false, false, true, true}, 2, true, true, true},
      {10, V(2, 4, 0), {"Micro Short", "ALL Node (Mutual Cap)", "ALL Node (Mutual & Self)", "Delta"}, {true, true, true, true}, 0, true, true, true},
      {11, V(2, 7, 1), {"Micro Short", "Open Test", "All Node BG - CDC", "BG Data", "16 Bit CDC", "ALL Node (Mutual & Self)"},
       std::vector<bool>(6, true), -1, true, true, true},
      {13, V(3, 0, 11), {"Micro Short", "Open", "All Node", "Raw", "BG", "BG-Raw"}, std::vector<bool>(6, true), -1, true, true, false},
  };
  for (const Case& c : cases) {
    PANEL_INFORMATION info;
    info.IcFamily = uint8_t(c.family);
    info.ProtocolVersion = c.protocol;
    const DataTypeList l = BuildDataTypeList(info, {}, false);
    EXPECT_EQ(l.items, c.items) << c.family;
    EXPECT_EQ(l.enabled, c.enabled) << c.family;
    EXPECT_EQ(l.initial, c.initial) << c.family;
    EXPECT_EQ(l.dataFormatEnabled, c.dataFormatEnabled) << c.family;
    EXPECT_EQ(l.dataTypeEnabled, c.dataTypeEnabled) << c.family << " " << std::hex << c.protocol;
    EXPECT_EQ(l.showDataFormat, c.showDataFormat) << c.family;
    EXPECT_EQ(l.twoColumns, c.family == 11 || c.family == 13) << c.family;
  }
  // Family 13 with bit 6 of capability byte B offers the two DAC items.
  PANEL_INFORMATION f13;
  f13.IcFamily = 13;
  EXPECT_EQ(BuildDataTypeList(f13, {0, 0x40, 0, 0}, false).items.size(), 8u);
  // Kernel classes 7 and 8: "Drive Method" instead of "Data Type", and the mapping group.
  PANEL_INFORMATION k7;
  k7.IcFamily = 8;
  k7.KernelId = 7;
  const DataTypeList l7 = BuildDataTypeList(k7, {}, true);
  EXPECT_TRUE(l7.showDriveMethod && l7.showMapping && l7.showDetail && !l7.showDataType);
}

TEST(CdcDataTypes, DataFormatFollowsTheSensingMethodForFamilies8To11) {
  auto f10 = DataFormatForSensing(10, 1, 0);
  EXPECT_EQ(f10.items, std::vector<std::string>{"Delta"});
  EXPECT_FALSE(f10.detailEnabled);
  f10 = DataFormatForSensing(10, 0, 2);
  EXPECT_EQ(f10.items, (std::vector<std::string>{"16 Bits", "8 Bits"}));
  EXPECT_FALSE(DataFormatForSensing(10, 1, 2).changes);
  auto f8 = DataFormatForSensing(8, 2, 1);
  EXPECT_EQ(f8.items, std::vector<std::string>{"Pure Raw Data"});
  EXPECT_TRUE(f8.chooseSingleDrive);
  EXPECT_EQ(f8.multiDriveEnabled, false);
  EXPECT_FALSE(DataFormatForSensing(6, 0, 2).changes);
}

TEST(CdcDataMode, CodeWidthSignAndKeysPerRow) {
  struct Case {
    int family, item, type, format;
    bool self;
    std::array<uint8_t, 4> caps;
    uint8_t code;
    bool wide, isSigned, keys;
  };
  const Case cases[] = {
      {1, 1, 0, 0, false, {}, 0, false, false, false},
      {2, 1, 0, 0, false, {}, 0x0B, false, false, false},  // protocol 2.4.0 below
      {4, 1, 0, 0, false, {}, 6, false, false, false},
      {4, 1, 1, 0, false, {}, 1, false, false, false},
      {6, 2, 0, 0, false, {}, 2, false, false, true},
      {6, 2, 1, 0, false, {}, 1, false, false, true},
      {10, 2, 0, 0, false, {}, 4, true, false, true},
      {10, 2, 0, 1, false, {}, 6, false, false, true},
      {10, 2, 0, 0, true, {}, 0x10, true, false, true},
      {10, 2, 0, 1, true, {}, 0x11, false, false, true},
      {11, 1, 0, 0, false, {}, 0x0C, true, false, false},
      {11, 2, 0, 0, false, {}, 1, false, false, true},
      {11, 3, 0, 0, false, {}, 8, false, false, false},
      {11, 4, 0, 0, false, {}, 3, true, false, false},
      {11, 5, 0, 0, true, {}, 0x10, true, false, true},
      {13, 1, 0, 0, false, {}, 0x0C, true, false, false},
      {13, 2, 0, 0, false, {}, 0x0B, true, false, false},
      {13, 3, 0, 0, false, {0x01, 0x00, 0, 0}, 1, true, true, true},
      {13, 3, 0, 0, true, {0x01, 0x08, 0, 0}, 4, false, false, true},
      {13, 4, 0, 0, false, {0x02, 0x02, 0, 0}, 2, true, false, true},
      {13, 5, 0, 0, true, {0x20, 0x00, 0, 0}, 6, true, true, true},
      {13, 6, 0, 0, false, {0, 0, 0x08, 0}, 0x20, true, true, false},
      {13, 7, 0, 0, true, {0, 0, 0x11, 0}, 0x23, true, false, false},
  };
  for (const Case& c : cases) {
    ModeInputs in;
    in.family = c.family;
    in.item = c.item;
    in.dataTypeItem = c.type;
    in.dataFormatItem = c.format;
    in.caps = c.caps;
    in.selfPass = c.self;
    in.protocolVersion = V(2, 4, 0);
    const DataMode m = ComputeDataMode(in, CdcSettings{});
    EXPECT_EQ(m.code, c.code) << c.family << "/" << c.item << (c.self ? " self" : "");
    EXPECT_EQ(m.wide, c.wide) << c.family << "/" << c.item << (c.self ? " self" : "");
    EXPECT_EQ(m.signedData, c.isSigned) << c.family << "/" << c.item << (c.self ? " self" : "");
    EXPECT_EQ(m.keysRead, c.keys) << c.family << "/" << c.item;
  }
  // Family 11 item 2 is signed on a newer core; the special function takes its commands from the
  // settings, and a command of 0 leaves its pass out.
  ModeInputs f11;
  f11.family = 11;
  f11.item = 2;
  f11.newerCore = true;
  EXPECT_TRUE(ComputeDataMode(f11, CdcSettings{}).signedData);
  CdcSettings special;
  special.tvrc1Special = true;
  special.tvrc1MutualCmd = 0x31;
  special.tvrc1MutualWide = true;
  f11.item = 5;
  const DataMode mutual = ComputeDataMode(f11, special);
  EXPECT_EQ(mutual.code, 0x31);
  EXPECT_TRUE(mutual.wide && !mutual.skip);
  f11.selfPass = true;
  EXPECT_TRUE(ComputeDataMode(f11, special).skip);
  // Family 13 item 5 keys are unsigned when bit 1 of D says so; key width is bit 6 of A.
  ModeInputs f13;
  f13.family = 13;
  f13.item = 5;
  f13.caps = {0x40, 0, 0, 0x02};
  const DataMode k = ComputeDataMode(f13, CdcSettings{});
  EXPECT_TRUE(k.keyWide && k.keyUnsigned);
  EXPECT_EQ(k.keyCode, 0x14);
}

TEST(CdcFrameLoop, ChosenPerRowInOrder) {
  struct Case {
    int family, kernel;
    uint32_t protocol;
    bool usb;
    int item;
    FrameLoop loop;
  };
  const Case cases[] = {
      {13, 0, V(3, 0, 11), true, 0, FrameLoop::MicroShort13},
      {10, 0, V(2, 4, 0), true, 0, FrameLoop::MicroShort},
      {11, 0, V(2, 7, 1), false, 0, FrameLoop::MicroShort},
      {8, 0, V(2, 4, 0), false, 0, FrameLoop::BridgeMicroShort},
      {6, 0, V(2, 8, 2), true, 0, FrameLoop::TraceLoading},
      {10, 0, V(2, 4, 0), false, 2, FrameLoop::MutualSelfI2C},
      {10, 7, V(2, 4, 0), true, 2, FrameLoop::MutualSelfUsb},  // family 10 before the kernel class
      {8, 7, V(2, 4, 0), false, 1, FrameLoop::BridgeCapture78},
      {13, 0, V(3, 0, 11), true, 1, FrameLoop::Family13Usb},
      {13, 0, V(3, 0, 11), false, 2, FrameLoop::Family13I2C},
      {13, 0, V(3, 0, 11), true, 3, FrameLoop::MutualSelfUsb},
      {13, 0, V(3, 0, 11), false, 7, FrameLoop::MutualSelfI2C},
      {11, 0, V(2, 7, 1), true, 4, FrameLoop::Streamed11},
      {11, 0, V(2, 7, 1), false, 3, FrameLoop::Chunked11},
      {11, 0, V(2, 7, 1), true, 5, FrameLoop::MutualSelfUsb},
      {11, 0, V(2, 7, 1), false, 2, FrameLoop::BridgeCaptureI2C},
      {6, 0, V(3, 2, 0), false, 2, FrameLoop::BridgeCaptureI2C},
      {10, 0, V(2, 4, 0), false, 1, FrameLoop::Chunked},  // family 10 is never captured by the bridge
      {6, 0, V(2, 8, 2), true, 2, FrameLoop::Streamed},
      {4, 0, V(1, 6, 0), false, 1, FrameLoop::Chunked},
      {4, 0, V(3, 0, 5), false, 1, FrameLoop::Chunked},  // 3.0 is new, not newer
      {4, 0, V(1, 5, 9), true, 1, FrameLoop::RowByRow},
  };
  for (const Case& c : cases) {
    PANEL_INFORMATION info;
    info.IcFamily = uint8_t(c.family);
    info.KernelId = uint8_t(c.kernel);
    info.ProtocolVersion = c.protocol;
    info.interface = c.usb ? 0 : 1;
    EXPECT_EQ(ChooseFrameLoop(info, c.item), c.loop)
        << c.family << "/" << c.item << (c.usb ? " USB: " : " I2C: ") << FrameLoopName(ChooseFrameLoop(info, c.item));
  }
}

// A frame report: command, count byte, slow index, fast index, values.
std::vector<uint8_t> Frame(uint8_t code, int count, uint8_t slow, uint8_t fast, std::vector<uint8_t> values) {
  std::vector<uint8_t> r(65, 0);
  r[0] = 3;
  r[1] = 0xA3;
  r[2] = code;
  r[3] = uint8_t(count);
  r[4] = slow;
  r[5] = fast;
  for (size_t i = 0; i < values.size() && 6 + i < r.size(); ++i) r[6 + i] = values[i];
  return r;
}

TEST(CdcFrameAssembly, OutsideBytesNeverPlaceValuesOutsideTheFrame) {
  FrameAssembly a;
  a.Arm({3, 2, 0xE6, false, false, 0});
  // Before the frame's first position: an earlier request's tail, ignored.
  EXPECT_FALSE(a.Place(Frame(0xE6, 4, 1, 0, {9, 9}), 59));
  EXPECT_EQ(a.StoredValues(), 0);
  // Positions outside the panel, a count below 2, the wrong command, bit 7 on 0xE6: dropped.
  for (const auto& r : {Frame(0xE6, 4, 5, 0, {1, 1}), Frame(0xE6, 4, 0, 3, {1, 1}), Frame(0xE6, 1, 0, 0, {1}),
                        Frame(0xE6, 0, 0, 0, {}), Frame(0xE7, 4, 0, 0, {1, 1}), Frame(0xE6, 4, 0x80, 0, {1, 1})})
    EXPECT_FALSE(a.Place(r, 59));
  EXPECT_EQ(a.StoredValues(), 0);
  // A count beyond the report and the frame: only the frame's six values are taken.
  EXPECT_TRUE(a.Place(Frame(0xE6, 255, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}), 59));
  EXPECT_TRUE(a.Complete());
  FrameStore s;
  At(s.NodeFrame, 4, 1) = 77;  // outside the 3 × 2 area: left alone
  a.TakeInto(s, 0);
  EXPECT_EQ(At(s.NodeFrame, 1, 1), 1);
  EXPECT_EQ(At(s.NodeFrame, 3, 1), 3);
  EXPECT_EQ(At(s.NodeFrame, 1, 2), 4);
  EXPECT_EQ(At(s.NodeFrame, 3, 2), 6);
  EXPECT_EQ(At(s.NodeFrame, 4, 1), 77);
  // After completion nothing more is taken until the next request.
  EXPECT_FALSE(a.Place(Frame(0xE6, 3, 0, 0, {50}), 59));
}

TEST(CdcFrameAssembly, ColumnsKeysSelfLinesPartialFramesAndSign) {
  FrameAssembly a;
  // 0xE7: column x holds Y values; 16-bit values; a partial frame keeps the earlier values.
  a.Arm({2, 3, 0xE7, true, false, 0});
  EXPECT_FALSE(a.Place(Frame(0xE7, 8, 0x80, 0, {0xFF, 0xFF, 2, 0, 3, 0}), 59));
  FrameStore s;
  a.TakeInto(s, 16);
  EXPECT_EQ(At(s.NodeFrame, 1, 1), -1);
  EXPECT_EQ(At(s.NodeFrame, 1, 3), 3);
  a.Arm({2, 3, 0xE7, true, false, 0});
  EXPECT_FALSE(a.Place(Frame(0xE7, 4, 0x80, 0, {5, 0}), 59));
  a.TakeInto(s, 0);
  EXPECT_EQ(At(s.NodeFrame, 1, 1), 5);
  EXPECT_EQ(At(s.NodeFrame, 1, 3), 3);  // not delivered this time: the earlier value
  // Keys as row Y + 1 after the nodes.
  a.Arm({2, 1, 0xE6, false, false, 2});
  EXPECT_FALSE(a.Place(Frame(0xE6, 4, 0, 0, {1, 2}), 59));
  EXPECT_TRUE(a.Place(Frame(0xE6, 4, 1, 0, {30, 31}), 59));
  a.TakeInto(s, 0);
  EXPECT_EQ(At(s.NodeFrame, 1, 2), 30);
  EXPECT_EQ(At(s.NodeFrame, 2, 2), 31);
  // Self lines: X values, then Y values, across answers; sign-extended from 8 bits.
  a.Arm({2, 2, 0xE6, false, true, 0});
  EXPECT_FALSE(a.Place(Frame(0xE6, 5, 0, 0, {1, 2, 3}), 30));
  EXPECT_TRUE(a.Place(Frame(0xE6, 3, 1, 1, {0xFE}), 30));
  a.TakeInto(s, 8);
  EXPECT_EQ(s.SelfLineX[1], 1);
  EXPECT_EQ(s.SelfLineX[2], 2);
  EXPECT_EQ(s.SelfLineY[1], 3);
  EXPECT_EQ(s.SelfLineY[2], -2);
}

}  // namespace
}  // namespace tavrin::capview2
