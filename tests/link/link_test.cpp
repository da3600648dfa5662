// The device link on the in-process simulator and virtual time: finding the device, the bridge
// gate, the reader's routing, the command tables and sends, request-and-wait, the busy wait.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "link/command_sender.h"
#include "link/hid_reader.h"
#include "link/team_member.h"
#include "platform/hid/maker_ids.h"
#include "sim/devices.h"
#include "sim/scenario.h"
#include "tests/platform/clock_fixtures.h"

namespace tavrin::link {
namespace {

using tavrin::testing::Watchdog;

// An interface with chosen identity. Byte 1 0xEE of an output report makes it send bytes 2..
// back as an input report (report ID first), 1 ms later; everything it is sent is kept.
class ScriptDevice final : public sim::SimDevice {
 public:
  ScriptDevice(uint16_t vid, uint16_t pid, uint16_t page, std::string product = "",
               uint32_t inLength = 65, uint32_t outLength = 65)
      : SimDevice(Info(vid, pid, page, product, inLength, outLength)) {}
  // Byte 0 is the report ID and byte 1 picks the action: 0xED starts a stream, 0xEC ends it, 0xEE
  // echoes. Other values are kept in sent and get no answer, which lets a test provoke a timeout.
  void OnOutputReport(std::span<const uint8_t> report) override {
    sent.emplace_back(report.begin(), report.end());
    if (report[1] == 0xED) {  // a touch-report stream every byte-2 milliseconds
      // Raising the generation also ends a stream that is already running. A period of 0 becomes
      // 1, since a tick rescheduling itself without delay would keep virtual time standing still.
      Tick(++generation_, report[2] ? report[2] : 1);
      return;
    }
    if (report[1] == 0xEC) {
      ++generation_;
      return;
    }
    if (report[1] != 0xEE) return;
    // Dropping the command byte moves the rest down by one: 03 EE A3 42 03 goes back as 03 A3 42
    // 03. The length stays that of the output report, so the last place is zero.
    std::vector<uint8_t> r(report.size(), 0);
    r[0] = report[0];
    std::copy(report.begin() + 2, report.end(), r.begin() + 1);
    SendAnswer(std::move(r), 1);
  }
  static HidDeviceInfo Info(uint16_t vid, uint16_t pid, uint16_t page, const std::string& product,
                            uint32_t in, uint32_t out) {
    HidDeviceInfo i;
    i.vendorId = vid;
    i.productId = pid;
    i.usagePage = page;
    i.inputReportLength = in;
    i.outputReportLength = out;
    i.product = ToUtf16(product);
    return i;
  }
  std::vector<std::vector<uint8_t>> sent;  // under the bus's device lock

 private:
  void Tick(uint64_t generation, int periodMs) {
    Bus()->ScheduleAfter(periodMs, [this, generation, periodMs] {
      // A scheduled callback is not withdrawn when its stream ends. It finds a newer generation
      // here, sends nothing and schedules no further tick, so the old chain stops.
      if (generation != generation_) return;
      std::vector<uint8_t> r(SimDevice::Info().inputReportLength, 0);
      r[0] = 3;
      r[1] = 0x03;
      r[2] = uint8_t(count_++);
      SendAnswer(std::move(r), 0);
      Tick(generation, periodMs);
    });
  }
  uint64_t generation_ = 0;
  uint8_t count_ = 0;
};

// Counts what reaches the decoders.
struct CountingDecoders final : ReportDecoders {
  bool DecodeTouch(const Report&, bool) override {
    ++touches;
    return true;
  }
  Printed PrintTouch() override { return {"touch"}; }
  void Bootloader(const Report&) override { ++bootloader; }
  // An empty result leaves the answer undecoded, and the reader then prints it raw. The hook runs
  // first, so a test can act on the answer as a real decoder would.
  std::optional<Printed> DecodeTpAnswer(const Report& r) override {
    if (onTpAnswer) onTpAnswer(r);
    return std::nullopt;
  }
  std::atomic<int> touches{0}, bootloader{0};
  std::function<void(const Report&)> onTpAnswer;
};

// A link, its reader and its sender on one simulated bus.
struct Rig {
  // Members are built in the order they are declared below, not the order written here, so loop,
  // bus and sink must stay above link, which is given all three.
  explicit Rig(OverrideSettings settings = {}, bool team = true)
      : bus(loop.Time()), link(bus, loop, sink, std::move(settings)), team(team) {}
  ~Rig() { Disconnect(); }
  bool Connect() {
    if (!link.OpenDevice()) return false;
    // Clearing the buffers and setting Connected come before the reader is created, so it does not
    // start on old bytes or on a link still marked as not connected.
    link.ZeroBuffers();
    link.Connected = true;
    reader.emplace(link, flags, switches, decoders, team);
    return reader->Start();
  }
  void Disconnect() {
    // The reader holds a reference to the link, so it goes first, while the device is still open.
    // After a test's own call the destructor runs this a second time.
    reader.reset();
    link.CloseDevice();
  }
  // Makes the device send this input report (bytes 1..).
  void Inject(std::initializer_list<uint8_t> bytes) {
    // The bytes go in from index 2, behind the report ID and the 0xEE command, and come back from
    // byte 1. The wait of 5 outlasts the echo's 1 ms delay, so a caller can check the result
    // straight away. A failed ASSERT here leaves Inject, not the calling test.
    link.OutputReport.fill(0);
    link.OutputReport[0] = link.ReportId;
    link.OutputReport[1] = 0xEE;
    std::copy(bytes.begin(), bytes.end(), link.OutputReport.begin() + 2);
    ASSERT_TRUE(link.SendReport(5));
  }
  VirtualEventLoop loop;
  sim::SimBus bus;
  RecordingSink sink;
  HidLink link;
  ConsumerFlags flags;
  ReceiveSwitches switches;
  CountingDecoders decoders;
  bool team;
  std::optional<THidthread> reader;
};

OverrideSettings Overrides(int32_t vid, int32_t reportId) {
  OverrideSettings s;
  s.vid = vid;
  s.reportId = reportId;
  return s;
}

// On the vendor page the vendor ID decides whether a device is taken, and the product ID whether
// it is a bridge (3) or a controller (0x101). On another page a maker device is taken by product
// ID: 2 as a bridge, 0x10 as a controller, 0x11 not at all. The report ID is 3 for the maker and
// the configured one for a configured vendor.
TEST(OpenDevice, AcceptanceRulesAndReportId) {
  constexpr uint16_t kOther = 0x1234;
  struct Case {
    const char* what;
    std::vector<HidDeviceInfo> devices;
    OverrideSettings settings;
    std::optional<size_t> accepted;  // index
    uint8_t reportId;
    bool bridge;
  } cases[] = {
      {"a foreign vendor never", {ScriptDevice::Info(kOther, 3, kVendorUsagePage, "", 65, 65)}, {},
       std::nullopt, 0, false},
      {"maker, vendor page", {ScriptDevice::Info(kMakerVid, 3, kVendorUsagePage, "B", 65, 65)}, {}, 0,
       3, true},
      {"maker, vendor page, controller",
       {ScriptDevice::Info(kMakerVid, 0x101, kVendorUsagePage, "", 65, 65)}, {}, 0, 3, false},
      {"configured vendor takes its report ID",
       {ScriptDevice::Info(kOther, 0x101, kVendorUsagePage, "", 65, 65)}, Overrides(kOther, 5), 0, 5,
       false},
      {"a maker device found first keeps 3",
       {ScriptDevice::Info(kMakerVid, 3, kVendorUsagePage, "", 65, 65),
        ScriptDevice::Info(kOther, 3, kVendorUsagePage, "", 65, 65)},
       Overrides(kOther, 5), 0, 3, true},
      {"PID 2 on another page is a bridge", {ScriptDevice::Info(kMakerVid, 2, 0x0001, "", 65, 65)}, {},
       0, 3, true},
      {"PID 0x10 on another page is a controller",
       {ScriptDevice::Info(kMakerVid, 0x10, 0x0001, "", 65, 65)}, {}, 0, 3, false},
      {"another PID on another page is not taken",
       {ScriptDevice::Info(kMakerVid, 0x11, 0x0001, "", 65, 65)}, {}, std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualEventLoop loop;
    sim::SimBus bus(loop.Time());
    for (const auto& d : c.devices) {
      bus.Add(std::make_shared<ScriptDevice>(d.vendorId, d.productId, d.usagePage,
                                             ToUtf8(d.product)));
    }
    RecordingSink sink;
    HidLink link(bus, loop, sink, c.settings);
    // The first match in index order wins. In the case with two devices that is the maker's device
    // at index 0, although the settings name the other vendor.
    ASSERT_EQ(link.OpenDevice(), c.accepted.has_value());
    if (!c.accepted) continue;
    EXPECT_EQ(link.DevicePath, "sim-hid-" + std::to_string(*c.accepted));
    EXPECT_EQ(link.ReportId, c.reportId);
    EXPECT_EQ(link.BridgeMode, c.bridge);
  }
}

TEST(OpenDevice, OnlyTheFirstFortyIndexesAndNoReportsLongerThanTheBuffers) {
  // With 39 foreign devices in front, the maker's device has index 39, the last of the forty tried
  // (0 to 39). With 40 in front it has index 40 and is not found.
  for (size_t before : {39u, 40u}) {
    VirtualEventLoop loop;
    sim::SimBus bus(loop.Time());
    for (size_t i = 0; i < before; ++i) bus.Add(std::make_shared<ScriptDevice>(0x1111, 1, 1));
    bus.Add(std::make_shared<ScriptDevice>(kMakerVid, 3, kVendorUsagePage));
    RecordingSink sink;
    HidLink link(bus, loop, sink, {});
    EXPECT_EQ(link.OpenDevice(), before < 40) << before;
  }
  VirtualEventLoop loop;
  sim::SimBus bus(loop.Time());
  bus.Add(std::make_shared<ScriptDevice>(kMakerVid, 3, kVendorUsagePage, "", 129, 65));
  bus.Add(std::make_shared<ScriptDevice>(kMakerVid, 3, kVendorUsagePage, "second"));
  RecordingSink sink;
  HidLink link(bus, loop, sink, {});
  // The input length of 129 rules out index 0 with a message, and the search goes on to the next
  // device instead of failing.
  ASSERT_TRUE(link.OpenDevice());
  EXPECT_EQ(link.DevicePath, "sim-hid-1");
  EXPECT_EQ(sink.Texts(), std::vector<std::string>{"[USB ErrorMessage: report length 129 exceeds 65 bytes]"});
}

// The product string is read only on the vendor-page path; otherwise the earlier one stays.
TEST(OpenDevice, ProductStringOnlyOnTheVendorPagePath) {
  VirtualEventLoop loop;
  sim::SimBus bus(loop.Time());
  auto tddi = std::make_shared<ScriptDevice>(kMakerVid, 3, kVendorUsagePage, kTddiBridgeProduct);
  bus.Add(tddi);
  bus.Add(std::make_shared<ScriptDevice>(kMakerVid, 2, 0x0001, "never read"));
  RecordingSink sink;
  HidLink link(bus, loop, sink, {});
  ASSERT_TRUE(link.OpenDevice());
  EXPECT_EQ(ToUtf8(link.ProductString), kTddiBridgeProduct);
  // The second device keeps its path sim-hid-1 after the first is unplugged. It is found by
  // product ID on page 0x0001, so the string from the TDDI bridge stays in place.
  bus.Unplug(*tddi);
  ASSERT_TRUE(link.OpenDevice());
  EXPECT_EQ(link.DevicePath, "sim-hid-1");
  EXPECT_TRUE(link.BridgeMode);
  EXPECT_EQ(ToUtf8(link.ProductString), kTddiBridgeProduct);

  HidLink fresh(bus, loop, sink, {});  // the first device of a run: empty, gated as I2C bridge
  ASSERT_TRUE(fresh.OpenDevice());
  EXPECT_EQ(fresh.ProductString, u"");
  // Passing with 1.6.1 shows that an empty product string is held to the I2C bridge's version, as
  // the TDDI bridge needs 2.4.
  fresh.SetBridgeVersion({1, 6, 1, 0});
  EXPECT_TRUE(fresh.CheckBridgeFirmware());
}

TEST(BridgeGate, VersionsAndTheRedLine) {
  // The first two numbers must match the product's own line, so a later release can fail too:
  // 2.5.0 and 1.7.1 are refused while 2.4.9 and 1.6.3 pass. The third has a minimum, which 1.6.0
  // misses. The fourth is free: 1.6.1 passes with 0 there and with 7.
  struct Case {
    const char* product;
    std::array<uint8_t, 4> version;
    bool passes;
  } cases[] = {
      {kTddiBridgeProduct, {2, 5, 0, 0}, false}, {kTddiBridgeProduct, {2, 4, 2, 0}, true},
      {kTddiBridgeProduct, {2, 4, 9, 0}, true},  {"TAVRIN I2C Bridge.", {1, 6, 0, 0}, false},
      {"TAVRIN I2C Bridge.", {1, 6, 1, 7}, true}, {"", {1, 7, 1, 0}, false},
      {"", {1, 6, 3, 0}, true},
  };
  for (const auto& c : cases) {
    VirtualEventLoop loop;
    sim::SimBus bus(loop.Time());
    bus.Add(std::make_shared<ScriptDevice>(kMakerVid, 3, kVendorUsagePage, c.product));
    RecordingSink sink;
    HidLink link(bus, loop, sink, {});
    ASSERT_TRUE(link.OpenDevice());
    link.SetBridgeVersion(c.version);
    EXPECT_EQ(link.CheckBridgeFirmware(), c.passes) << c.product << int(c.version[2]);
    if (!c.passes) {
      ASSERT_EQ(sink.lines.size(), 1u);
      EXPECT_EQ(sink.lines[0].color, TextColor::Red);
      EXPECT_EQ(sink.lines[0].text,
                std::string("Doesn't support this version, PLZ upgrade bridge firmware to (Hex), ") +
                    (std::string(c.product) == kTddiBridgeProduct ? " 2. 4. 2.XX" : " 1. 6. 1.XX"));
    }
  }
}

// The steps share one rig, so their order matters: printed lines are cleared between them, while
// the touch count runs on, from 1 after the raw report, unchanged by the bootloader's, to 2 at the
// end.
TEST(Reader, RoutesReportsByKindAndFlags) {
  Watchdog dog(60);
  Rig rig;
  rig.bus.Add(std::make_shared<ScriptDevice>(kMakerVid, 3, kVendorUsagePage));
  ASSERT_TRUE(rig.Connect());
  rig.flags.PrintAnswers = true;

  rig.Inject({0xAC, 1, 2});  // acknowledgement: nothing
  EXPECT_TRUE(rig.sink.lines.empty());

  rig.flags.ProbeState = 1;  // during the bridge's probe: fault only
  rig.Inject({0xF0, 0, 0, 0x82, 0x01, 0xA3, 0x40});
  EXPECT_TRUE(rig.link.LinkFault());
  EXPECT_TRUE(rig.sink.lines.empty());
  rig.flags.ProbeState = 2;
  // Bytes 4 to 7 of the report are joined into the number of the error line: 82 01 A3 40 prints as
  // 0x8201A340. The second report arrives with the fault already set and still gets its own line.
  rig.Inject({0xF0, 0, 0, 0x82, 0x01, 0xA3, 0x40});
  rig.Inject({0xF0, 0, 0, 0x82, 0x01, 0xA3, 0x41});
  ASSERT_EQ(rig.sink.lines.size(), 2u);  // one line per error report
  EXPECT_EQ(rig.sink.lines[0].text, "I2C Interface Error !!0x8201A340");
  EXPECT_EQ(rig.sink.lines[0].color, TextColor::Red);
  rig.link.SetLinkFault(false);
  rig.sink.lines.clear();

  rig.Inject({0xA2, 0x02, 4, 1, 6, 1, 0});  // bridge version
  EXPECT_EQ(rig.sink.Texts(), std::vector<std::string>{"Bridge Version (Hex),  1. 6. 1. 0"});
  EXPECT_EQ(rig.sink.lines[0].color, TextColor::Purple);
  // The version is stored in the link as well as printed, and CheckBridgeFirmware judges the
  // stored one. The gate tests set it by hand with SetBridgeVersion.
  EXPECT_EQ(rig.link.BridgeVersion(), (std::array<uint8_t, 4>{1, 6, 1, 0}));
  rig.sink.lines.clear();

  rig.Inject({0xA3, 0x40, 2, 0x0A, 0x0B});  // no answer decoder yet: raw
  EXPECT_EQ(rig.sink.Texts(), std::vector<std::string>{"Read TP Command, 0x40\n,0x0a ,0x0b "});
  rig.sink.lines.clear();
  rig.flags.ProbeState = 0;  // on a bridge during the probe the probe reads it, not the reader
  rig.Inject({0xA3, 0x40, 2, 0x0A, 0x0B});
  EXPECT_TRUE(rig.sink.lines.empty());
  rig.flags.ProbeState = 2;

  // "Raw Data": decoded once for its effects, printed raw.
  rig.switches.rawData = true;
  rig.Inject({0x03, 1, 2, 3});
  EXPECT_EQ(rig.decoders.touches, 1);
  ASSERT_EQ(rig.sink.lines.size(), 1u);
  EXPECT_EQ(rig.sink.lines[0].text.rfind("Read USB Position :\n,0x03 ,0x01 ,0x02 ,0x03 ", 0), 0u);
  rig.switches.rawData = false;
  rig.sink.lines.clear();

  // The bootloader consumer takes touch reports; nothing is decoded or printed.
  rig.flags.BootloaderActive = true;
  rig.Inject({0x03, 1, 2, 3});
  EXPECT_EQ(rig.decoders.bootloader, 1);
  EXPECT_EQ(rig.decoders.touches, 1);
  EXPECT_TRUE(rig.sink.lines.empty());
  rig.flags.BootloaderActive = false;

  rig.Inject({0x03, 1, 2, 3});  // decoded and printed
  EXPECT_EQ(rig.decoders.touches, 2);
  EXPECT_EQ(rig.sink.Texts(), std::vector<std::string>{"touch"});
}

TEST(Reader, EndsCleanlyOnUnplugAndOnDisconnect) {
  Watchdog dog(60);
  for (bool unplug : {true, false}) {
    Rig rig;
    auto device = std::make_shared<ScriptDevice>(kMakerVid, 3, kVendorUsagePage);
    device->SetName("board");
    rig.bus.Add(device);
    ASSERT_TRUE(rig.Connect());
    if (unplug) {
      // UnplugAt takes a point on the loop's clock, not a delay, hence the current time plus 20.
      // The reader has to notice the loss by itself, as no command is sent.
      rig.bus.UnplugAt("board", rig.loop.MillisecondClock() + 20);
      EXPECT_TRUE(rig.loop.PumpUntil([&] { return rig.reader->DeviceVanished(); }, 1000));
      EXPECT_FALSE(rig.link.DeviceStillAttached());
    } else {
      rig.flags.CloseRequested = true;
      rig.loop.PumpWait(100);
    }
    rig.Disconnect();
    EXPECT_FALSE(rig.link.IsOpen());
  }
}

// Stopping the reader while it streams, prints and refreshes CapView v1 through Synchronize:
// never a hang, on either clock; every report printed.
TEST(Reader, StopsMidStreamOnBothClocks) {
  Watchdog dog(120);
  auto run = [](EventLoop& loop, int rounds, bool exact) {
    sim::SimBus bus(loop.Time());
    bus.Add(std::make_shared<ScriptDevice>(kMakerVid, 0x101, kVendorUsagePage));
    for (int round = 0; round < rounds; ++round) {
      RecordingSink sink;
      HidLink link(bus, loop, sink, {});
      ASSERT_TRUE(link.OpenDevice());
      ConsumerFlags flags;
      flags.PrintAnswers = true;
      flags.CapViewActive = round % 2 == 1;
      ReceiveSwitches switches;
      CountingDecoders decoders;
      THidthread reader(link, flags, switches, decoders, false);
      ASSERT_TRUE(reader.Start());
      link.OutputReport = {3, 0xED, 1};
      ASSERT_TRUE(link.SendReport(0));
      loop.PumpWait(50);
      reader.Stop();  // mid-stream
      // The rounds share one device, so its stream is ended here or it would run on into the next
      // round. Sending this after Stop keeps reports arriving while the reader shuts down.
      link.OutputReport = {3, 0xEC};
      link.SendReport(0);
      // One line for each report read: a line still waiting to be handed over when Stop is called
      // must not be lost.
      EXPECT_EQ(sink.lines.size(), reader.ReportsRead());
      if (exact) {
        // One report a millisecond, from 1 ms to 50 ms, makes 50. On the real clock the number
        // depends on scheduling, so it is checked only with virtual time.
        EXPECT_EQ(reader.ReportsRead(), 50u);
      }
    }
  };
  VirtualEventLoop virt;
  run(virt, 40, true);
  PlainEventLoop plain;
  run(plain, 5, false);
}

TEST(Commands, NamedItemsBytesAndLists) {
  CommandContext ctx;
  ctx.protocol = {2, 8, 2};
  ctx.stableTimeMs = 10;
  // ctx is captured by reference, so later changes to the protocol or channel counts reach the
  // next plan. An unknown name gives an empty plan, on which steps.at(0) throws instead of reading
  // past the end.
  auto plan = [&](const char* name) {
    auto item = FindTpCommand(name, true, true);
    EXPECT_TRUE(item) << name;
    return item ? PlanTpCommand(*item, ctx) : TpPlan{};
  };
  auto fw = plan("Get_FW_Version");
  ASSERT_EQ(fw.steps.size(), 1u);
  // Behind 0xA3 come the number of command bytes, the number of bytes to read back and then the
  // command: here one byte, 0x40, and 8 to read.
  EXPECT_EQ(fw.steps[0].bytes, (std::vector<uint8_t>{0xA3, 0x01, 0x08, 0x40, 0x00}));
  EXPECT_EQ(fw.steps[0].waitMs, 25);
  struct Case {
    const char* name;
    int x, y;
    bool wide;
    // The read length is the channel count plus 2, with the count doubled for 16-bit node data,
    // and at most 60: 57 + 2 = 59, 70 + 2 is cut to 60, 20 * 2 + 2 = 42. The Fast item gives 32
    // with 5 X and 30 Y channels, so the X count alone does not decide there.
    uint8_t length;
  } reads[] = {{"Get_X_All_Driven_Data", 70, 0, false, 60}, {"Get_X_All_Driven_Data", 58, 0, false, 60},
               {"Get_X_All_Driven_Data", 57, 0, false, 59}, {"Get_X_All_Node_Data", 40, 0, true, 60},
               {"Get_X_All_Node_Data", 20, 0, true, 42},    {"Get_X_All_Node_Data", 40, 0, false, 42},
               {"Get_X_All_Node_Data_Fast", 5, 30, false, 32}};
  for (const auto& c : reads) {
    ctx.channelsX = c.x;
    ctx.channelsY = c.y;
    ctx.nodeData16 = c.wide;
    EXPECT_EQ(plan(c.name).steps.at(0).bytes[2], c.length) << c.name << " " << c.x;
    EXPECT_EQ(plan(c.name).steps.at(0).waitMs, 110);
  }
  // Protocol 2.8.2 is still set and asks for 1 byte; 1.0.0 asks for 9. A plan made before the
  // protocol is known would therefore carry the wrong length.
  EXPECT_EQ(plan("Get_Touch_Information").steps.at(0).bytes[2], 1);
  ctx.protocol = {1, 0, 0};
  EXPECT_EQ(plan("Get_Touch_Information").steps.at(0).bytes[2], 9);
  EXPECT_TRUE(plan("Get_Touch_Information").printRaw);
  const auto ap = plan("Set_I2C_BL_APMode");
  ASSERT_EQ(ap.steps.size(), 2u);
  EXPECT_EQ(ap.steps[0].bytes, (std::vector<uint8_t>{0xA3, 3, 0, 0xC4, 0x5A, kBootloaderUnlock[1]}));
  EXPECT_EQ(ap.steps[1].waitMs, 2000);

  // Lists: the C list spells the panel item differently; the production item needs its switch.
  const auto customer = TpCommandList(false, false);
  std::vector<std::string> names;
  for (const auto& c : customer) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Get_Touch_Information", "Get_V2x_Touch_Information",
                                             "Get_Panel_Information", "Set_Enter_Sleep_Mode",
                                             "Get_FW_Version", "Get_Protocol_Version"}));
  // The second argument puts the production item at the end of the short customer list; the first
  // one selects the long list of 41 items.
  EXPECT_EQ(TpCommandList(false, true).back().name, std::string("Get_MP_Information"));
  EXPECT_EQ(TpCommandList(true, false).size(), 41u);
  EXPECT_FALSE(FindTpCommand("Get_Core_Version", false, true));
}

TEST(Commands, TypedCommands) {
  struct Case {
    const char* text;
    std::vector<uint8_t> head;  // the first bytes
    std::string echoOrError;
  } tp[] = {
      {"1,8,40", {0xA3, 1, 8, 0x40, 0}, "[Send TP CMD: 0x40]"},
      {" 2 , 0 ,f4  51", {0xA3, 2, 0, 0xF4, 0x51, 0}, "[Send TP CMD: 0xf4 0x51]"},
      {"1\t0x8\n40", {0xA3, 1, 8, 0x40}, "[Send TP CMD: 0x40]"},
      {"1", {}, "List index out of bounds (1)"},
      {"2,1,40", {}, "List index out of bounds (3)"},
      {"1,8,zz", {}, "'zz' is not a valid integer value"},
      {"1,8,100", {}, "'100' is not a valid integer value"},
      {"3D,0,1", {}, "A report holds at most 60 command bytes, not 61"},
      {"", {}, "List index out of bounds (0)"},
  };
  for (const auto& c : tp) {
    SCOPED_TRACE(c.text);
    // The text is a list of hex numbers: command byte count, read count, then the command bytes.
    // "2,1,40" promises two command bytes but gives one, so item 3 is missing. "3D,0,1" lacks
    // bytes as well, but 0x3D = 61 breaks the limit of 60 and that error comes first.
    const Typed t = ParseTypedTpCommand(c.text);
    if (c.head.empty()) {
      EXPECT_EQ(t.error, c.echoOrError);
      EXPECT_TRUE(t.bytes.empty());
      continue;
    }
    ASSERT_EQ(t.error, "");
    ASSERT_EQ(t.bytes.size(), 63u);
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), t.bytes.begin()));
    EXPECT_EQ(TypedTpEcho(t), c.echoOrError);
  }
  EXPECT_EQ(ParseTypedInterfaceCommand("a2,02").bytes, (std::vector<uint8_t>{0xA2, 0x02}));
  EXPECT_FALSE(ParseTypedInterfaceCommand("a2,g").error.empty());
  EXPECT_EQ(ParseTypedInterfaceCommand(" , ").error, "List index out of bounds (0)");
  std::string many;
  for (int i = 0; i < 65; ++i) many += "1,";
  EXPECT_EQ(ParseTypedInterfaceCommand(many).error, "A report holds at most 64 bytes, not 65");
}

TEST(Commands, ProgramOnlyBridgeCommands) {
  // Index 1 is sent as 2, but -1 does not follow that pattern to 0: it is sent as 4.
  EXPECT_EQ(SetBridgeClock(1), (std::vector<uint8_t>{0xA1, 0x0B, 0, 2, 0, 0}));
  EXPECT_EQ(SetBridgeClock(-1)[3], 4);
  struct Slave {
    std::array<uint8_t, 3> protocol;
    int sampling, intState;
    std::vector<uint8_t> expect;
  } slaves[] = {
      {{3, 0, 12}, 0, 0, {0xA1, 0x00, 0x82, 0x20, 0x10, 0x81, 0x87}},
      {{3, 0, 11}, 0, 1, {0xA1, 0x00, 0x82, 0x1F, 0x10, 0x83, 0x82}},
      {{2, 8, 2}, 3, 0, {0xA1, 0x00, 0x82, 0x01, 0x10, 0x00, 0x81}},
      {{1, 0, 0}, 3, 1, {0xA1, 0x00, 0x82, 0x09, 0x10, 0x84, 0x00}},
  };
  for (const auto& s : slaves) EXPECT_EQ(SetSlaveAddress(0x82, s.protocol, s.sampling, s.intState), s.expect);
  // 300 is 0x012C and goes out low byte first as 2C 01; the index 9 is sent doubled, as 18. Text
  // that is not a number, as in the next call, falls back to 10.
  EXPECT_EQ(SetSampling(9, "300"), (std::vector<uint8_t>{0xA1, 0x06, 18, 0x2C, 0x01, 0}));
  EXPECT_EQ(SetSampling(0, "abc"), (std::vector<uint8_t>{0xA1, 0x06, 0, 10, 0, 0}));
  EXPECT_EQ(SetVoltages(2, 2, 8), (std::vector<uint8_t>{0xA1, 0x0E, 2, 182, 0, 0}));
  EXPECT_EQ(SetVoltages(2, 1, 7), (std::vector<uint8_t>{0xA1, 0x0E, 0, 24, 1, 0}));
}

TEST(Commands, RawPrintingNeverReadsPastTheReport) {
  Report r{};
  r[1] = 0xA3;
  r[2] = 0x40;
  r[3] = 0;
  EXPECT_EQ(PrintRaw(r, true, false, 10), "Read TP Command, 0x40\n");
  r[3] = 0xFF;  // claims more bytes than a report holds
  // The claimed 255 bytes are cut at the end of the report. Data starts at byte 4, which leaves 65
  // - 4 = 61 bytes, printed in six characters each, such as ",0x00 ".
  EXPECT_EQ(PrintRaw(r, true, false, 10).size(), std::string("Read TP Command, 0x40\n").size() + 61 * 6);
  r[1] = 0x03;
  r[2] = 0x0A;
  EXPECT_EQ(PrintRaw(r, false, false, 10).substr(0, 30), "Read USB Position :\n,  3 , 10 ");
  EXPECT_EQ(PrintRaw(r, false, false, 10).size(), std::string("Read USB Position :\n").size() + 61 * 5);
  Report clock{};
  clock[1] = 0xA2;
  clock[2] = 0xFE;
  clock[3] = 1;
  clock[4] = 2;
  EXPECT_EQ(PrintRaw(clock, true, true, 10), "Read Command, 0xa2,0xFE:\nBridge Clock 200k");
}

TEST(Sender, EchoLinesSendsAndFailures) {
  Watchdog dog(60);
  Rig rig;
  auto device = std::make_shared<ScriptDevice>(kMakerVid, 3, kVendorUsagePage);
  device->SetName("board");
  rig.bus.Add(device);
  ASSERT_TRUE(rig.Connect());
  CommandSender sender(rig.link, rig.flags);
  CommandContext ctx;
  ASSERT_TRUE(sender.SendTpCommand(*FindTpCommand("Get_FW_Version", true, false), ctx));
  std::string error;
  ASSERT_TRUE(sender.SendTypedTpCommand("1,8,40", 10, &error));
  EXPECT_FALSE(sender.SendTypedTpCommand("1,8,zz", 10, &error));
  EXPECT_EQ(error, "'zz' is not a valid integer value");
  ASSERT_TRUE(sender.SendInterfaceCommand(*FindInterfaceCommand("Read_Bridge_Version")));
  EXPECT_EQ(rig.sink.Texts(), (std::vector<std::string>{"[Get_FW_Version]", "[Send TP CMD: 0x40]",
                                                        "[Read_Bridge_Version]"}));
  EXPECT_EQ(rig.sink.lines[0].color, TextColor::Green);
  // Writes run the device on the writing (this) thread, so its list is ours to read.
  const std::vector<std::vector<uint8_t>> sent = device->sent;
  ASSERT_EQ(sent.size(), 3u);  // the malformed command sent nothing
  EXPECT_EQ(std::vector<uint8_t>(sent[0].begin(), sent[0].begin() + 6),
            (std::vector<uint8_t>{3, 0xA3, 0x01, 0x08, 0x40, 0x00}));
  EXPECT_EQ(std::vector<uint8_t>(sent[1].begin(), sent[1].begin() + 5),
            (std::vector<uint8_t>{3, 0xA3, 0x01, 0x08, 0x40}));
  EXPECT_EQ(sent[2][1], 0xA2);
  EXPECT_EQ(sent[2][3], 0x00);  // named interface commands start from zeros

  rig.bus.Unplug(*device);
  EXPECT_FALSE(sender.SendInterfaceCommand(*FindInterfaceCommand("Read_Bridge_Version")));
  // A failed write prints the command's name again with " Fail!" behind it, in red where a
  // successful send is green.
  EXPECT_EQ(rig.sink.lines.back().text, "[Read_Bridge_Version] Fail!");
  EXPECT_EQ(rig.sink.lines.back().color, TextColor::Red);
}

TEST(Sender, RequestAndWait) {
  Watchdog dog(60);
  Rig rig;
  auto device = std::make_shared<ScriptDevice>(kMakerVid, 3, kVendorUsagePage);
  rig.bus.Add(device);
  ASSERT_TRUE(rig.Connect());
  CommandSender sender(rig.link, rig.flags);
  // The device echoes the request's bytes 2.. as an answer: code 0x42 comes back in byte 2.
  const int64_t t0 = rig.loop.MillisecondClock();
  // The list starts at report byte 1. The device drops 0xEE, so 0xA3 lands in byte 1 and 0x42 in
  // byte 2, where the wait looks for it, and the call ends with the echo after 1 ms.
  EXPECT_TRUE(sender.RequestAndWait({0xEE, 0xA3, 0x42, 3}, 1, 0x42));
  EXPECT_EQ(rig.loop.MillisecondClock() - t0, 1);
  EXPECT_TRUE(rig.sink.boxes.empty());
  // No echo within 500 ms from the start.
  const int64_t t1 = rig.loop.MillisecondClock();
  // 0x11 is not an action of the script device, so no answer comes. The limit of 500 ms runs from
  // the start of the call and includes the wait of 15 ms.
  EXPECT_FALSE(sender.RequestAndWait({0x11, 0x22}, 15, 0x43));
  EXPECT_EQ(rig.loop.MillisecondClock() - t1, 500);
  ASSERT_EQ(rig.sink.boxes.size(), 1u);
  EXPECT_EQ(rig.sink.boxes[0].text, "Send Command Failed !!");
  EXPECT_EQ(rig.sink.boxes[0].caption, "Message: USB HID Command");
  // A fault skips the step: nothing is sent.
  rig.link.SetLinkFault(true);
  EXPECT_FALSE(sender.RequestAndWait({0xEE, 0xA3, 0x44}, 1, 0x44));
  // Byte 2 still holds 0x42 from the first request; had this one been sent, its echo would have
  // put 0x44 there.
  EXPECT_EQ(rig.link.InputByte(2), 0x42);
}

TEST(Sender, WaitWhileBusy) {
  Watchdog dog(60);
  for (bool answers : {false, true}) {
    Rig rig;
    auto controller = std::make_shared<sim::VirtualController>(sim::ControllerConfig{});
    rig.bus.Add(std::make_shared<sim::UsbController>(sim::UsbControllerConfig{}, controller));
    CommandSender sender(rig.link, rig.flags);
    if (answers) {
      // What the answer decoder will do: 0x50 means "not busy".
      rig.decoders.onTpAnswer = [&](const Report& r) {
        if (r[2] == tpcode::kBusyCheck) sender.SetBusy(r[4] != tpcode::kNotBusy);
      };
    }
    ASSERT_TRUE(rig.Connect());
    // The version is packed one byte per number: for 2.3.7 no busy check is sent, while 2.3.8 gets
    // one if the second argument is true. Both calls that send nothing still return true.
    EXPECT_TRUE(sender.WaitWhileBusy(0x020307, true));
    EXPECT_EQ(sender.BusyChecksSent(), 0);
    EXPECT_TRUE(sender.WaitWhileBusy(0x020308, false));
    EXPECT_EQ(sender.BusyChecksSent(), 0);
    const int64_t t0 = rig.loop.MillisecondClock();
    EXPECT_TRUE(sender.WaitWhileBusy(0x020308, true));
    // A single answer of "not busy" ends the wait. Without a decoder the busy state does not
    // change, so the sender stops after 20 checks, 100 ms apart, and still returns true: the
    // result does not prove that the controller was ready.
    EXPECT_EQ(sender.BusyChecksSent(), answers ? 1 : 20);
    if (!answers) {
      EXPECT_EQ(rig.loop.MillisecondClock() - t0, 20 * 100);
    }
  }
}

// Request-and-wait cycles with the reader handing every line over: no hang, every line there.
TEST(Sender, TenThousandRequestsWithLinesHandedOver) {
  Watchdog dog(240);
  Rig rig;
  rig.bus.Add(std::make_shared<ScriptDevice>(kMakerVid, 3, kVendorUsagePage));
  ASSERT_TRUE(rig.Connect());
  rig.flags.PrintAnswers = true;
  CommandSender sender(rig.link, rig.flags);
  for (int i = 0; i < 10000; ++i) {
    // Codes run from 0x10 to 0x3F and then repeat, so neighbouring requests differ and the answer
    // to one cannot satisfy the wait for the next.
    const uint8_t code = uint8_t(0x10 + i % 0x30);
    ASSERT_TRUE(sender.RequestAndWait({0xEE, 0xA3, code, 0}, 0, code)) << i;
  }
  rig.loop.PumpWait(5);
  EXPECT_EQ(rig.sink.lines.size(), 10000u);
}

TEST(OverrideFile, ReadWithTheProfileIntegerRule) {
  const auto dir = std::filesystem::temp_directory_path() / ("tavrin-ovr-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "Tavrin.ini";
  std::ofstream(file) << "[Device_Info]\nVID=4660\nReportID=5x\n[Test_Record]\nResultWriteIntoFlash=1\n"
                         "[Team_Member]\nDomain2=LAB\n";
  ::setenv("TAVRIN_OVERRIDE_INI", file.c_str(), 1);
  EXPECT_EQ(OverrideFilePath(), file);
  const OverrideSettings s = LoadOverrideSettings();
  ::unsetenv("TAVRIN_OVERRIDE_INI");
  EXPECT_EQ(s.vid, 4660);
  // The integer rule takes the leading digits and stops at the first other character, so "5x"
  // reads as 5.
  EXPECT_EQ(s.reportId, 5);
  EXPECT_EQ(s.resultWriteIntoFlash, 1);
  EXPECT_EQ(s.internalDomains, (std::vector<std::string>{"TAVRIN-RD", "LAB"}));
  const OverrideSettings none = LoadOverrideSettings(std::nullopt);
  EXPECT_EQ(none.vid, kMakerVid);
  EXPECT_EQ(none.reportId, 3);
  std::filesystem::remove_all(dir);
}

TEST(TeamMember, DomainCheckAndVersion) {
  const std::vector<std::string> internal{"TAVRIN-RD", "TAVRIN-FAE"};
  auto c = CheckTeamMember("TAVRIN-RD", internal, "old-pc", "bench-7");
  // A member's result carries the last argument, bench-7, as the computer name; for others the
  // earlier name, old-pc, is kept.
  EXPECT_TRUE(c.teamMember);
  EXPECT_EQ(c.computerName, "bench-7");
  c = CheckTeamMember("tavrin-rd", internal, "old-pc", "bench-7");  // case counts
  EXPECT_FALSE(c.teamMember);
  EXPECT_EQ(c.computerName, "old-pc");
  EXPECT_EQ(c.domainText, "tavrin-rd");
  // An empty domain is not a member even when the list itself holds an empty entry.
  EXPECT_FALSE(CheckTeamMember("", {"", "x"}, "", "pc").teamMember);
  EXPECT_TRUE(TeamMemberAfterKey(true));
  EXPECT_FALSE(TeamMemberAfterKey(false));
  EXPECT_EQ(ReleaseVersionText({1, 2, 3, 4}), "Release Version v1.2.3.4");
}

}  // namespace
}  // namespace tavrin::link
