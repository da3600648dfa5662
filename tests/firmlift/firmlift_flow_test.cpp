// FirmLift's core against the simulator on virtual time: the search across the scenarios, each
// procedure with its pauses and the flash it leaves, the faults, and the mended faults.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "firmlift/procedures.h"
#include "firmlift/search.h"
#include "firmlift/silent_run.h"
#include "platform/clock/event_loop.h"
#include "platform/hid/hid_bus_factory.h"
#include "sim/scenario_bus.h"
#include "sim/sim_adapter.h"
#include "tests/sim/upgrade_feed.h"

namespace tavrin::firmlift {
namespace {

using sim::testing::MakeImage;
using sim::testing::ScenarioText;
using sim::testing::TestImage;
using sim::testing::ToHex;

// Every output report with the virtual time it was written at.
struct Sent {
  int64_t at;
  std::vector<uint8_t> report;
};

class RecordingBus final : public HidBus {
 public:
  RecordingBus(HidBus& inner, TimeSource& time) : inner_(inner), time_(time) {}
  std::vector<HidDeviceInfo> Enumerate() override { return inner_.Enumerate(); }
  std::unique_ptr<HidHandle> Open(const std::string& path, HidAccess access) override {
    auto h = inner_.Open(path, access);
    if (!h) return nullptr;
    return std::make_unique<Handle>(std::move(h), *this);
  }
  TimeSource* Clock() override { return inner_.Clock(); }
  std::vector<Sent> sent;

 private:
  class Handle final : public HidHandle {
   public:
    Handle(std::unique_ptr<HidHandle> inner, RecordingBus& bus) : inner_(std::move(inner)), bus_(bus) {}
    bool Write(std::span<const uint8_t> report) override {
      bus_.sent.push_back({bus_.time_.NowMs(), {report.begin(), report.end()}});
      return inner_->Write(report);
    }
    HidReadStatus Read(std::span<uint8_t> buf, int timeoutMs, size_t* got) override {
      return inner_->Read(buf, timeoutMs, got);
    }
    bool StillAttached() override { return inner_->StillAttached(); }
    void Cancel() override { inner_->Cancel(); }
    const HidDeviceInfo& Info() const override { return inner_->Info(); }

   private:
    std::unique_ptr<HidHandle> inner_;
    RecordingBus& bus_;
  };
  HidBus& inner_;
  TimeSource& time_;
};

class Lines final : public UpgradeSink {
 public:
  void Progress(int percent) override { progress.push_back(percent); }
  void Line(const std::string& text) override { lines.push_back(text); }
  void Finished(bool ok) override { finished = ok ? 1 : 0; }
  std::vector<int> progress;
  std::vector<std::string> lines;
  int finished = -1;
  bool Has(const std::string& prefix) const {
    for (auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

struct Env {
  explicit Env(const std::string& text, OverrideValues values = {})
      : dog(120), bus(loop.Clock()), recorder(bus, loop.Clock()) {
    std::string error;
    scenario = sim::LoadScenario(bus, text, &error);
    EXPECT_TRUE(scenario) << error;
    if (scenario && !scenario->adapter.empty())
      adapter = std::make_shared<sim::SimI2cAdapter>(bus, scenario->adapter);
    context.emplace(recorder, loop, values, adapter);
  }
  sim::VirtualController& Controller(const std::string& name = "tp") { return *scenario->controllers.at(name); }
  int Search() { return SearchDevices(*context); }
  // Searches every 500 ms until the entry at `index` has `kind` (a re-enumeration).
  bool SearchUntil(size_t index, int kind) {
    for (int i = 0; i < 21; ++i) {
      if (Search() > int(index) && context->entries[index].kind == kind) return true;
      loop.PumpWait(500);
    }
    return false;
  }

  ::tavrin::testing::Watchdog dog;  // a hang fails the test
  VirtualEventLoop loop;
  sim::SimBus bus;
  RecordingBus recorder;
  std::optional<sim::LoadedScenario> scenario;
  std::shared_ptr<sim::SimI2cAdapter> adapter;
  std::optional<UpgradeContext> context;
};

hex::FirmLiftImage Load(const TestImage& made) {
  struct Fail : hex::MessageSink {
    void Message(const std::string& m) override { ADD_FAILURE() << m; }
  } sink;
  hex::FirmLiftImage image;
  EXPECT_TRUE(hex::ParseFirmLiftHex(ToHex(made), image, sink, hex::MessageTarget::Console));
  return image;
}

// The flash holds the image's data records, and 0xFF over [padFrom, padTo).
::testing::AssertionResult FlashHolds(sim::VirtualController& c, const hex::FirmLiftImage& image,
                                      uint32_t padFrom = 0, uint32_t padTo = 0) {
  const auto& flash = c.Flash();
  for (const auto& r : image.records) {
    if (r.type != 0) continue;
    for (uint32_t a = r.address; a < r.address + r.count; ++a)
      if (flash[a] != image.data[a])
        return ::testing::AssertionFailure() << "flash at " << a << " is " << int(flash[a]) << ", image " << int(image.data[a]);
  }
  for (uint32_t a = padFrom; a < padTo; ++a)
    if (flash[a] != 0xFF) return ::testing::AssertionFailure() << "pad at " << a << " is " << int(flash[a]);
  return ::testing::AssertionSuccess();
}

// Data packets (C3 through 0xA3) in the order sent, with the gap to the next write.
struct PacketGap {
  int64_t gapToNextWrite;
};
std::vector<PacketGap> PacketGaps(const std::vector<Sent>& sent, bool raw = false) {
  std::vector<PacketGap> out;
  for (size_t i = 0; i + 1 < sent.size(); ++i) {
    const auto& r = sent[i].report;
    const bool packet = raw ? (r[0] == 0x00 && !(r[1] == 0xA5 && r[2] == 0xF1) && !(r[1] == 0xAA && r[2] == 0x55))
                            : (r.size() > 4 && r[1] == 0xA3 && r[3] == 0x00 && r[4] == 0xC3);
    if (packet) out.push_back({sent[i + 1].at - sent[i].at});
  }
  return out;
}

// Every packet waits at least `shortest`; `longWaits` of them wait `longest`.
::testing::AssertionResult Paced(const std::vector<PacketGap>& gaps, int64_t shortest, int64_t longest, int longWaits) {
  if (gaps.empty()) return ::testing::AssertionFailure() << "no packets";
  int n = 0;
  for (const auto& g : gaps) {
    if (g.gapToNextWrite < shortest) return ::testing::AssertionFailure() << "a packet waited " << g.gapToNextWrite << " ms";
    if (g.gapToNextWrite >= longest) ++n;
  }
  if (n != longWaits) return ::testing::AssertionFailure() << n << " long waits, not " << longWaits;
  return ::testing::AssertionSuccess();
}

TEST(FirmLiftSearch, KindsAcrossTheScenariosWithSixtyFourProgressValues) {
  std::string usbBootloader = ScenarioText("usb-region");
  usbBootloader.replace(usbBootloader.find("mode = ap"), 9, "mode = bl");
  std::string legacyBootloader = ScenarioText("usb-legacy");
  legacyBootloader.replace(legacyBootloader.find("mode = ap"), 9, "mode = bl");
  std::string otherVendor = ScenarioText("usb-region");
  otherVendor.replace(otherVendor.find("pid = 0x0101"), 12, "pid = 0x0101\nvid = 0x1234");
  struct Case {
    const char* why;
    std::string text;
    std::vector<int> kinds;
  } cases[] = {
      {"bridge, region controller", ScenarioText("bridge-region"), {kBridgeApplication}},
      {"bridge, legacy controller", ScenarioText("bridge-legacy"), {kBridgeApplication}},
      {"bridge, ROM controller", ScenarioText("bridge-rom"), {kBridgeApplication}},
      {"bridge, nobody behind it", ScenarioText("bridge-empty"), {kBridgeSilent}},
      {"USB in application mode", ScenarioText("usb-region"), {kUsbApplication}},
      {"USB in its bootloader", usbBootloader, {kUsbBootloader}},
      {"the legacy bootloader interface", legacyBootloader, {kUsbBootloader}},
      {"another vendor's device", otherVendor, {}},
      {"the I2C adapter", ScenarioText("i2c-adapter"), {kAdapterApplication}},
      {"two controllers", ScenarioText("usb-two"), {kUsbApplication, kUsbApplication}},
  };
  for (const auto& c : cases) {
    Env env(c.text);
    std::vector<int> progress;
    SearchDevices(*env.context, {.progress = [&](int p) { progress.push_back(p); }, .cancelled = nullptr});
    std::vector<int> kinds;
    for (const auto& e : env.context->entries) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, c.kinds) << c.why;
    ASSERT_EQ(progress.size(), 64u) << c.why;
    for (int i = 0; i < 64; ++i) ASSERT_EQ(progress[size_t(i)], (i + 1) * 100 / 64);
  }
  // What the search learns about a controller behind the bridge.
  Env env(ScenarioText("bridge-rom"));
  ASSERT_EQ(env.Search(), 1);
  const DeviceEntry& e = env.context->entries[0];
  EXPECT_EQ(e.protocol, (std::array<uint8_t, 3>{1, 7, 0}));
  EXPECT_EQ(e.ControllerType(), 0x2510);
  EXPECT_EQ(e.i2cAddress, 0x82);
  EXPECT_EQ(e.reportId, 3);
  // The legacy interface takes raw reports.
  Env legacy(legacyBootloader);
  ASSERT_EQ(legacy.Search(), 1);
  EXPECT_EQ(legacy.context->entries[0].reportId, 0);
}

struct BridgeRun {
  bool ok = false;
  Lines sink;
};

// Search, switch into the bootloader, program with the procedure the protocol asks for.
BridgeRun RunBridge(Env& env, const hex::FirmLiftImage& image) {
  BridgeRun run;
  EXPECT_EQ(env.Search(), 1);
  DeviceEntry e = env.context->entries.at(0);
  Transport t(*env.context, e);
  if (e.kind == kBridgeApplication) {
    EXPECT_TRUE(SwitchToBootloaderBridge(t, &e));
  }
  const int p = e.ProtocolNumber();
  if (p < 0x104) run.ok = ProgramLegacyBridge(t, image, run.sink);
  else if (p >= 0x107 && p < 0xA00 && e.kernel[0] >= 16 && e.kernel[1] >= 37) run.ok = ProgramRom(t, image, run.sink);
  else run.ok = ProgramRegionsBridge(t, image, run.sink);
  return run;
}

TEST(FirmLiftProcedures, RegionsBehindTheBridgeWith512And256BytePagesHonourEveryPause) {
  const hex::FirmLiftImage image = Load(MakeImage(0x1234));
  for (const char* name : {"bridge-region", "bridge-region-256"}) {
    Env env(ScenarioText(name));
    BridgeRun run = RunBridge(env, image);
    ASSERT_TRUE(run.ok) << name;
    EXPECT_FALSE(env.Controller().InBootloader()) << name;
    EXPECT_TRUE(FlashHolds(env.Controller(), image, 0x1234, 0x125F)) << name;
    EXPECT_EQ(env.Controller().Counters().nacksWhileBusy, 0u) << name;
    // Every packet waits 6 ms at least, every page start 50 ms.
    const uint32_t page = std::string(name) == "bridge-region" ? 512 : 256;
    // Data flash: 0x1E000..0x1E0BF (6 packets, one page start); application 0..0x125F.
    EXPECT_TRUE(Paced(PacketGaps(env.recorder.sent), 6, 50, 1 + int((0x1260 + page - 1) / page))) << name;
    EXPECT_TRUE(std::is_sorted(run.sink.progress.begin(), run.sink.progress.end()));
    EXPECT_EQ(run.sink.finished, 1);
  }
}

TEST(FirmLiftProcedures, FastModeEngagesOnlyWithAPromptCompletion) {
  const hex::FirmLiftImage image = Load(MakeImage(0x1234));
  for (int delay : {0, 3}) {
    std::string text = ScenarioText("bridge-region");
    text.replace(text.find("protocol = 1.5.0"), 16, "protocol = 1.6.0");
    text.replace(text.find("hardware = 8"), 12, "hardware = 8\ncompletion_delay_ms = " + std::to_string(delay));
    Env env(text);
    BridgeRun run = RunBridge(env, image);
    ASSERT_TRUE(run.ok) << delay;
    // (Its first read, 1 ms after the declaration, is too early either way.)
    EXPECT_EQ(run.sink.Has("Enable Fast Mode-Programming \r\n"), delay == 0) << delay;
    EXPECT_TRUE(run.sink.Has("Enable Fast Mode-Programming Failed!")) << delay;
    EXPECT_TRUE(FlashHolds(env.Controller(), image, 0x1234, 0x125F)) << delay;
    EXPECT_EQ(env.Controller().Counters().nacksWhileBusy, 0u) << delay;
  }
}

TEST(FirmLiftProcedures, LegacyBridgeAndRomBehindTheBridge) {
  {
    const hex::FirmLiftImage image = Load(MakeImage(0x1234, 0));
    Env env(ScenarioText("bridge-legacy"));
    BridgeRun run = RunBridge(env, image);
    ASSERT_TRUE(run.ok);
    EXPECT_FALSE(env.Controller().InBootloader());
    EXPECT_TRUE(FlashHolds(env.Controller(), image, 0x1234, 0x1260));
    EXPECT_TRUE(Paced(PacketGaps(env.recorder.sent), 6, 50, 10));  // pages 0..0x1200
  }
  {
    const hex::FirmLiftImage image = Load(MakeImage());
    Env env(ScenarioText("bridge-rom"));
    BridgeRun run = RunBridge(env, image);
    ASSERT_TRUE(run.ok);
    EXPECT_FALSE(env.Controller().InBootloader()) << int(env.Controller().Status());
    EXPECT_TRUE(FlashHolds(env.Controller(), image));
  }
}

TEST(FirmLiftProcedures, UsbRegionAndLegacyAcrossTheReEnumerations) {
  {
    const hex::FirmLiftImage image = Load(MakeImage());
    Env env(ScenarioText("usb-region"));
    ASSERT_EQ(env.Search(), 1);
    {
      Transport t(*env.context, env.context->entries[0]);
      ASSERT_TRUE(SwitchToBootloaderUsb(t));
    }
    env.loop.PumpWait(1000);
    ASSERT_TRUE(env.SearchUntil(0, kUsbBootloader));
    Transport t(*env.context, env.context->entries[0]);
    Lines sink;
    ASSERT_TRUE(ProgramRegionsUsb(t, image, sink));
    EXPECT_TRUE(Paced(PacketGaps(env.recorder.sent), 1, 5, 1 + 18));  // 0x1E000, and 0..0x2200
    ASSERT_TRUE(env.SearchUntil(0, kUsbApplication));
    EXPECT_TRUE(FlashHolds(env.Controller(), image, 0x2345, (0x2345 | 0x1F) + 32));
  }
  {
    const hex::FirmLiftImage image = Load(MakeImage(0x1234, 0));
    Env env(ScenarioText("usb-legacy"));
    ASSERT_EQ(env.Search(), 1);
    {
      Transport t(*env.context, env.context->entries[0]);
      ASSERT_TRUE(SwitchToBootloaderLegacyUsb(t));
    }
    ASSERT_TRUE(env.SearchUntil(0, kUsbBootloader));
    EXPECT_EQ(env.context->entries[0].reportId, 0);
    Transport t(*env.context, env.context->entries[0]);
    Lines sink;
    ASSERT_TRUE(ProgramLegacyUsb(t, image, sink));
    EXPECT_TRUE(Paced(PacketGaps(env.recorder.sent, true), 1, 5, 10));  // 0..0x1200 in 64-byte steps
    ASSERT_TRUE(env.SearchUntil(0, kUsbApplication));
    EXPECT_TRUE(FlashHolds(env.Controller(), image));
  }
}

TEST(FirmLiftFaults, CorruptionBusyForeverAndPowerLoss) {
  const hex::FirmLiftImage image = Load(MakeImage());
  {  // A byte changed on the wire: the running sum disagrees at the next page start.
    Env env(ScenarioText("bridge-region") + "\n[fault:c]\nkind = corrupt\ndevice = tp\nafter_packets = 8\n");
    BridgeRun run = RunBridge(env, image);
    EXPECT_FALSE(run.ok);
    EXPECT_TRUE(run.sink.Has("Checksum is Not Match ")) << ::testing::PrintToString(run.sink.lines);
    EXPECT_EQ(run.sink.finished, 0);
  }
  {  // A ROM controller that stays busy: ten polls, then failure.
    Env env(ScenarioText("bridge-rom") + "\n[fault:b]\nkind = busy_forever\ndevice = tp\nafter_packets = 3\n");
    BridgeRun run = RunBridge(env, image);
    EXPECT_FALSE(run.ok);
    int polls = 0;
    for (auto it = env.recorder.sent.rbegin(); it != env.recorder.sent.rend(); ++it) {
      const auto& r = it->report;
      if (r[1] == 0xA3 && r[4] == 0x80) ++polls;
      else if (r[1] == 0xA3 && r[4] == 0xC3) break;
    }
    EXPECT_EQ(polls, 10);
  }
  {  // Power lost mid-image: the run fails; a second one finds the bootloader and completes.
    Env env(ScenarioText("bridge-region") +
            "\n[fault:p]\nkind = power_loss\ndevice = tp\nafter_packets = 30\noff_ms = 400\n");
    BridgeRun first = RunBridge(env, image);
    EXPECT_FALSE(first.ok);
    env.loop.PumpWait(1000);
    ASSERT_EQ(env.Search(), 1);
    EXPECT_EQ(env.context->entries[0].kind, kBridgeBootloader);
    BridgeRun second = RunBridge(env, image);
    EXPECT_TRUE(second.ok);
    EXPECT_TRUE(FlashHolds(env.Controller(), image));
  }
  {  // The legacy procedure reads no acknowledgements, but sees the bridge's error reports.
    const hex::FirmLiftImage legacyImage = Load(MakeImage(0x1234, 0));
    Env env(ScenarioText("bridge-legacy") + "\n[fault:n]\nkind = i2c_error\ndevice = tp\nafter_packets = 5\n");
    BridgeRun run = RunBridge(env, legacyImage);
    EXPECT_FALSE(run.ok);
  }
}

TEST(FirmLiftMends, ReportIdsImagesNearTheEndAndApplicationsEndingInZeros) {
  // A report for another report ID is a failure, not a success with nothing sent.
  {
    Env env(ScenarioText("bridge-region"));
    ASSERT_EQ(env.Search(), 1);
    Transport t(*env.context, env.context->entries[0]);
    const std::vector<uint8_t> other(65, 0x07);
    EXPECT_FALSE(t.WriteReport(other));
    std::vector<uint8_t> own(65, 0);
    own[0] = 3;
    EXPECT_TRUE(t.WriteReport(own));
  }
  // An application whose last four bytes are zero still goes in on USB; data flash up to the
  // very end of the flash is sent without reading or writing past 128 KiB.
  {
    TestImage made = MakeImage(0x1000, 0);
    for (uint32_t a = 0xFFC; a < 0x1000; ++a) made.bytes[a] = 0;
    made.dfStart = 0x1FE00;
    made.dfEnd = 0x20000;
    for (uint32_t a = made.dfStart; a < made.dfEnd; ++a) made.bytes[a] = uint8_t(a);
    std::string text = ScenarioText("usb-region");
    text.replace(text.find("data_flash_start = 0x1E000"), 26, "data_flash_start = 0x1FE00");
    const hex::FirmLiftImage image = Load(made);
    Env env(text);
    ASSERT_EQ(env.Search(), 1);
    {
      Transport t(*env.context, env.context->entries[0]);
      SwitchToBootloaderUsb(t);
    }
    ASSERT_TRUE(env.SearchUntil(0, kUsbBootloader));
    Transport t(*env.context, env.context->entries[0]);
    Lines sink;
    ASSERT_TRUE(ProgramRegionsUsb(t, image, sink)) << ::testing::PrintToString(sink.lines) << int(env.Controller().Status());
    EXPECT_TRUE(FlashHolds(env.Controller(), image, 0x1000, 0x1020));
    ASSERT_TRUE(env.SearchUntil(0, kUsbApplication));
  }
  // The CRC walks 32-bit addresses: across 64 KiB, and past the image's end as zeros.
  {
    hex::FirmLiftImage image;
    for (uint32_t a = 0; a < hex::FirmLiftImage::kSize; ++a) image.data[a] = uint8_t(a * 7 + 1);
    auto reference = [&](uint32_t from, uint32_t to) {
      uint16_t crc = 0;
      for (uint32_t a = from; a < to; ++a) {
        crc ^= a < hex::FirmLiftImage::kSize ? image.data[a] : 0;
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
      }
      return crc;
    };
    EXPECT_EQ(Crc16(image, 0xFFF0, 0x10010), reference(0xFFF0, 0x10010));
    EXPECT_EQ(Crc16(image, 0x1FFF0, 0x20010), reference(0x1FFF0, 0x20010));
  }
}

TEST(FirmLiftProductionRecord, ReadBeforeAndWrittenBackAfter) {
  Env env(ScenarioText("bridge-region"));
  ASSERT_EQ(env.Search(), 1);
  Transport t(*env.context, env.context->entries[0]);
  std::array<uint8_t, 64> record{};
  t.Write({0xF2, 0x01});
  ASSERT_TRUE(ReadProductionRecord(t, true, &record));
  EXPECT_EQ(record[0], 12);
  record[0] = 13;
  ASSERT_TRUE(WriteProductionRecord(t, true, record));
  std::array<uint8_t, 64> back{};
  t.Write({0xF2, 0x01});
  ASSERT_TRUE(ReadProductionRecord(t, true, &back));
  EXPECT_EQ(back, record);
}

}  // namespace
}  // namespace tavrin::firmlift

// ---- The silent run ------------------------------------------------------------------------

namespace tavrin::firmlift {
namespace {

class Captured final : public SilentOutput {
 public:
  void Print(const std::string& text) override { console += text; }
  void Report(uint32_t kind, const std::string& text) override {
    if (kind == 1) status.push_back(text);
    else ++progress;
  }
  std::string console;
  std::vector<std::string> status;
  int progress = 0;
};

struct Silent {
  int code;
  Captured out;
};

Silent RunSilentOn(Env& env, const TestImage& made, uint16_t pid, const std::string& hexText = {}) {
  const auto file = std::filesystem::temp_directory_path() / ("fl-silent-" + std::to_string(::getpid()) + ".hex");
  {
    std::ofstream f(file, std::ios::binary);
    f << (hexText.empty() ? ToHex(made) : hexText);
  }
  Silent s;
  s.code = RunSilent(*env.context, {file.string(), pid, "touchbench"}, s.out);
  std::filesystem::remove(file);
  return s;
}

TEST(FirmLiftSilent, ExitCodesAndLastLinesOfTheRuns) {
  const TestImage made = MakeImage(0x1800);
  struct Case {
    const char* why;
    std::string scenario;
    uint16_t pid;
    int code;
    const char* last;
    std::string hex;
  } cases[] = {
      {"no device", ScenarioText("empty"), 0x0003, kExitNoDevice, "[Error] No touch device !!!", ""},
      {"none of that product", ScenarioText("bridge-region"), 0x0101, kExitNoDevice, "[Error] No touch device !!!", ""},
      {"a checksum error in the file", ScenarioText("bridge-region"), 0x0003, kExitBadHex,
       "[Error] Rerun this tool and select the correct Hex file !!!", ":0400000001020304F0\r\n"},
      {"a type that needs a tag, a file without", ScenarioText("bridge-rom"), 0x0003, kExitTagMissing,
       "[Error]Hex files format incorrect!IC version[TVR2510], Please select the appropriate hex file.", ""},
      {"nobody behind the bridge", ScenarioText("bridge-empty"), 0x0003, kExitI2c, "[Error]I2C Connection Failed!", ""},
      {"a corrupted byte", ScenarioText("bridge-region") + "\n[fault:c]\nkind = corrupt\ndevice = tp\nafter_packets = 9\n",
       0x0003, kExitProgramming, "[Error] Update firmware failed !!!", ""},
      {"the bridge, region controller", ScenarioText("bridge-region"), 0x0003, kExitOk,
       "Firmware version : 1.5.0.3\r\n", ""},
      {"USB, re-enumerating", ScenarioText("usb-region"), 0x0101, kExitOk, "[Success] Update firmware complete !!!", ""},
  };
  for (const auto& c : cases) {
    Env env(c.scenario);
    const Silent s = RunSilentOn(env, made, c.pid, c.hex);
    EXPECT_EQ(s.code, c.code) << c.why << "\n" << s.out.console;
    ASSERT_FALSE(s.out.status.empty()) << c.why;
    EXPECT_EQ(s.out.status.back(), c.last) << c.why;
    if (c.code == kExitOk) {
      EXPECT_TRUE(FlashHolds(env.Controller(), Load(made))) << c.why;
      EXPECT_NE(s.out.console.find("[Success] Update firmware complete !!!\r\n"), std::string::npos);
    }
    EXPECT_GE(s.out.progress, 64) << c.why << ": the search's progress";
  }
}

TEST(FirmLiftSilent, PowerLossFailsAndASecondRunFinishes) {
  const TestImage made = MakeImage(0x1800);
  Env env(ScenarioText("bridge-region") + "\n[fault:p]\nkind = power_loss\ndevice = tp\nafter_packets = 20\noff_ms = 300\n");
  Silent first = RunSilentOn(env, made, 0x0003);
  EXPECT_EQ(first.code, kExitProgramming);
  env.loop.PumpWait(1000);
  Silent second = RunSilentOn(env, made, 0x0003);
  EXPECT_EQ(second.code, kExitOk) << second.out.console;
  EXPECT_NE(second.out.console.find("Touch device is in bootloader mode."), std::string::npos);
  EXPECT_TRUE(FlashHolds(env.Controller(), Load(made)));
}

// The protocol trace of a run on the in-process simulator is stamped with the simulator's
// clock: the gaps between reports are the pauses the procedures keep.
TEST(FirmLiftSilent, AnInProcessTraceShowsTheMandatedPauses) {
  ::tavrin::testing::Watchdog dog(120);
  const auto dir = std::filesystem::temp_directory_path() / ("fl-trace-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto trace = dir / "trace.txt", hexFile = dir / "fw.hex";
  std::filesystem::remove(trace);
  {
    std::ofstream f(hexFile, std::ios::binary);
    f << ToHex(MakeImage(0x1800));
  }
  sim::RegisterScenarioBackend();
  setenv("TAVRIN_HID", "scenario:bridge-region", 1);
  setenv("TAVRIN_TRACE", trace.c_str(), 1);
  int code = 0;
  {
    auto choice = ChooseHidBus(std::nullopt);
    unsetenv("TAVRIN_HID");
    unsetenv("TAVRIN_TRACE");
    ASSERT_TRUE(choice.bus) << choice.error;
    auto loop = MakeLoopFor(*choice.bus);
    UpgradeContext context(*choice.bus, *loop, {});
    context.i2cAddress1 = 0x82;
    context.i2cAddress2 = 0xBA;
    Captured out;
    code = RunSilent(context, {hexFile.string(), 0x0003, "touchbench"}, out);
  }
  EXPECT_EQ(code, kExitOk);
  struct Line {
    int64_t at;
    std::vector<int> bytes;
  };
  std::vector<Line> outs;
  std::ifstream in(trace);
  for (std::string l; std::getline(in, l);) {
    std::istringstream words(l);
    Line line;
    std::string dirWord;
    words >> line.at >> dirWord;
    if (dirWord != "OUT") continue;
    for (std::string b; words >> b;) line.bytes.push_back(std::stoi(b, nullptr, 16));
    outs.push_back(line);
  }
  std::filesystem::remove_all(dir);
  ASSERT_GT(outs.size(), 100u);
  auto command = [](const Line& l) { return l.bytes.size() > 4 && l.bytes[1] == 0xA3 ? l.bytes[4] : -1; };
  int packets = 0, switches = 0;
  for (size_t i = 0; i + 1 < outs.size(); ++i) {
    const int64_t gap = outs[i + 1].at - outs[i].at;
    // Paused mode: 6 ms after a packet (50 at a page start, which the checksum read follows).
    if (command(outs[i]) == 0xC3 && command(outs[i + 1]) == 0xC3) {
      EXPECT_GE(gap, 6) << "packet " << i;
      ++packets;
    }
    // The unlock before the switch to the application: 50 ms, then 0xC1.
    if (command(outs[i]) == 0xC4 && outs[i].bytes[2] == 3 && command(outs[i + 1]) == 0xC1) {
      EXPECT_GE(gap, 50);
      ++switches;
    }
  }
  EXPECT_GT(packets, 100);
  EXPECT_EQ(switches, 1);
  EXPECT_GE(outs.back().at - outs.front().at, 3000) << "the run's pauses add up to seconds";
}

}  // namespace
}  // namespace tavrin::firmlift
