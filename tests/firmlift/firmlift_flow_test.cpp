// FirmLift's core against the simulator on virtual time: the search across the scenarios, each
// procedure with its pauses and the flash it leaves, the faults, and the mended faults.

#include <gtest/gtest.h>

#include "tests/firmlift/firmlift_fixture.h"

namespace tavrin::firmlift {
namespace {

using namespace testing;

// Each case gets a new Env, so no device carries over from the case before. The 64 progress values
// are expected even where nothing is found.
TEST(FirmLiftSearch, KindsAcrossTheScenariosWithSixtyFourProgressValues) {
  std::string usbBootloader = ScenarioText("usb-region");
  // If the scenario no longer held this text, find would return npos and replace would throw, so
  // an outdated edit cannot go unnoticed. The count is the length of the text replaced.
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
    // Integer division: the values begin 1, 3, 4, pass 50 at the 32nd and end at exactly 100.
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

TEST(FirmLiftProcedures, RegionsBehindTheBridgeWith512And256BytePagesHonourEveryPause) {
  const hex::FirmLiftImage image = Load(MakeImage(0x1234));
  // The application is padded to 0x1260 bytes (4704). That makes 10 page starts with 512-byte
  // pages and 19 with 256-byte pages; the data flash adds one, so 11 and 20 long waits are
  // expected.
  for (const char* name : {"bridge-region", "bridge-region-256"}) {
    Env env(ScenarioText(name));
    BridgeRun run = RunBridge(env, image);
    ASSERT_TRUE(run.ok) << name;
    EXPECT_FALSE(env.Controller().InBootloader()) << name;
    // The padding bound is (0x1234 | 0x1F) + 32 = 0x125F, and the check stops just before it.
    EXPECT_TRUE(FlashHolds(env.Controller(), image, 0x1234, 0x125F)) << name;
    // A correct flash alone would not show this: the controller was never addressed while it was
    // still busy writing.
    EXPECT_EQ(env.Controller().Counters().nacksWhileBusy, 0u) << name;
    // Every packet waits 6 ms at least, every page start 50 ms.
    const uint32_t page = std::string(name) == "bridge-region" ? 512 : 256;
    // Data flash: 0x1E000..0x1E0BF (6 packets, one page start); application 0..0x125F.
    EXPECT_TRUE(Paced(PacketGaps(env.recorder.sent), 6, 50, 1 + int((0x1260 + page - 1) / page))) << name;
    // Repeated percentages are allowed, a step backwards is not.
    EXPECT_TRUE(std::is_sorted(run.sink.progress.begin(), run.sink.progress.end()));
    EXPECT_EQ(run.sink.finished, 1);
  }
}

TEST(FirmLiftProcedures, FastModeEngagesOnlyWithAPromptCompletion) {
  const hex::FirmLiftImage image = Load(MakeImage(0x1234));
  // Fast mode is optional. With a 3 ms completion delay it must not engage, yet the run still has
  // to succeed, leave the right flash and never meet a busy controller.
  for (int delay : {0, 3}) {
    std::string text = ScenarioText("bridge-region");
    // Raises the protocol from the scenario's 1.5.0 to 1.6.0; the completion delay is added to the
    // same text below.
    text.replace(text.find("protocol = 1.5.0"), 16, "protocol = 1.6.0");
    text.replace(text.find("hardware = 8"), 12, "hardware = 8\ncompletion_delay_ms = " + std::to_string(delay));
    Env env(text);
    BridgeRun run = RunBridge(env, image);
    ASSERT_TRUE(run.ok) << delay;
    // (Its first read, 1 ms after the declaration, is too early either way.)
    EXPECT_EQ(run.sink.Has("Enable Fast Mode-Programming \r\n"), delay == 0) << delay;
    // Expected for both delays because of that early first read. The two messages cannot be
    // confused: after the shared words one goes on with a line end, the other with "Failed!".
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
    // Page starts at 0, 0x200 and so on to 0x1200 make 0x1200 / 0x200 + 1 = 10 long waits. There
    // is no separate data flash start to add, unlike the region procedure.
    EXPECT_TRUE(Paced(PacketGaps(env.recorder.sent), 6, 50, 10));  // pages 0..0x1200
  }
  {
    const hex::FirmLiftImage image = Load(MakeImage());
    Env env(ScenarioText("bridge-rom"));
    BridgeRun run = RunBridge(env, image);
    ASSERT_TRUE(run.ok);
    // The controller's status is printed on failure, as it is the quickest hint to where the ROM
    // procedure stopped.
    EXPECT_FALSE(env.Controller().InBootloader()) << int(env.Controller().Status());
    EXPECT_TRUE(FlashHolds(env.Controller(), image));
  }
}

// On USB the mode switch makes the device leave and return as another kind. Each phase therefore
// searches again and builds a new transport on the new entry.
TEST(FirmLiftProcedures, UsbRegionAndLegacyAcrossTheReEnumerations) {
  {
    const hex::FirmLiftImage image = Load(MakeImage());
    Env env(ScenarioText("usb-region"));
    ASSERT_EQ(env.Search(), 1);
    {
      // Confined to this block so that the transport to the application is gone before the search
      // looks for the bootloader.
      Transport t(*env.context, env.context->entries[0]);
      ASSERT_TRUE(SwitchToBootloaderUsb(t));
    }
    env.loop.PumpWait(1000);
    ASSERT_TRUE(env.SearchUntil(0, kUsbBootloader));
    Transport t(*env.context, env.context->entries[0]);
    Lines sink;
    ASSERT_TRUE(ProgramRegionsUsb(t, image, sink));
    // USB is paced more tightly than the bridge: 1 ms a packet and 5 ms a page start. The 18
    // application pages come from 0x2200 / 0x200 + 1.
    EXPECT_TRUE(Paced(PacketGaps(env.recorder.sent), 1, 5, 1 + 18));  // 0x1E000, and 0..0x2200
    ASSERT_TRUE(env.SearchUntil(0, kUsbApplication));
    // The bound works out as 0x235F + 0x20 = 0x237F.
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
    // Report ID 0 is also why the packets below have to be picked out of the log in raw form.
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
  // The faults are added as extra sections at the end of a working scenario, so the fault is the
  // only difference from a run that succeeds.
  const hex::FirmLiftImage image = Load(MakeImage());
  {  // A byte changed on the wire: the running sum disagrees at the next page start.
    Env env(ScenarioText("bridge-region") + "\n[fault:c]\nkind = corrupt\ndevice = tp\nafter_packets = 8\n");
    BridgeRun run = RunBridge(env, image);
    EXPECT_FALSE(run.ok);
    EXPECT_TRUE(run.sink.Has("Checksum is Not Match ")) << ::testing::PrintToString(run.sink.lines);
    // 0 and not -1: the procedure itself reported the failure instead of just returning.
    EXPECT_EQ(run.sink.finished, 0);
  }
  {  // A ROM controller that stays busy: ten polls, then failure.
    Env env(ScenarioText("bridge-rom") + "\n[fault:b]\nkind = busy_forever\ndevice = tp\nafter_packets = 3\n");
    BridgeRun run = RunBridge(env, image);
    EXPECT_FALSE(run.ok);
    // Walks the log backwards to the last data packet, so only the polls after it count and those
    // of earlier packets do not blur the limit.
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
    // Longer than the 400 ms without power, so the controller is running again when the search
    // starts.
    env.loop.PumpWait(1000);
    ASSERT_EQ(env.Search(), 1);
    EXPECT_EQ(env.context->entries[0].kind, kBridgeBootloader);
    // Uses the same Env, so the half-written flash is still there. As the entry is already a
    // bootloader, RunBridge goes straight to programming.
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
    // The fill also sets byte 0, the report ID, to 7. This controller uses 3, as the accepted
    // report below shows.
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
    // Clears 0xFFC to 0xFFF, the last four bytes before the application's end at 0x1000.
    for (uint32_t a = 0xFFC; a < 0x1000; ++a) made.bytes[a] = 0;
    made.dfStart = 0x1FE00;
    // The end is exclusive and equals the flash size, so the data flash is the last 512 bytes and
    // its final byte sits at 0x1FFFF.
    made.dfEnd = 0x20000;
    for (uint32_t a = made.dfStart; a < made.dfEnd; ++a) made.bytes[a] = uint8_t(a);
    std::string text = ScenarioText("usb-region");
    // The simulated controller has to place its data flash where the image does.
    text.replace(text.find("data_flash_start = 0x1E000"), 26, "data_flash_start = 0x1FE00");
    const hex::FirmLiftImage image = Load(made);
    Env env(text);
    ASSERT_EQ(env.Search(), 1);
    {
      Transport t(*env.context, env.context->entries[0]);
      // The result is not checked here; the search for the bootloader below decides whether the
      // switch worked.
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
    // A plain bit-by-bit CRC to compare with: start value 0, lowest bit first, polynomial 0x8408.
    // A single byte 0x01 gives 0x1189.
    auto reference = [&](uint32_t from, uint32_t to) {
      uint16_t crc = 0;
      for (uint32_t a = from; a < to; ++a) {
        // Past the end the byte is 0, but the eight shifts still run, so trailing zeros change the
        // result.
        crc ^= a < hex::FirmLiftImage::kSize ? image.data[a] : 0;
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
      }
      return crc;
    };
    EXPECT_EQ(Crc16(image, 0xFFF0, 0x10010), reference(0xFFF0, 0x10010));
    // The first 16 bytes come from the image, the other 16 lie beyond it and count as zeros.
    EXPECT_EQ(Crc16(image, 0x1FFF0, 0x20010), reference(0x1FFF0, 0x20010));
  }
}

TEST(FirmLiftProductionRecord, ReadBeforeAndWrittenBackAfter) {
  Env env(ScenarioText("bridge-region"));
  ASSERT_EQ(env.Search(), 1);
  Transport t(*env.context, env.context->entries[0]);
  std::array<uint8_t, 64> record{};
  // Sent before each of the two reads, so the second read is asked for in the same way as the
  // first.
  t.Write({0xF2, 0x01});
  ASSERT_TRUE(ReadProductionRecord(t, true, &record));
  EXPECT_EQ(record[0], 12);
  // Changes the value just read, so the later comparison cannot pass on a record that was never
  // written.
  record[0] = 13;
  ASSERT_TRUE(WriteProductionRecord(t, true, record));
  // Starts as zeros, so equality with the changed record can only come from what was read back.
  std::array<uint8_t, 64> back{};
  t.Write({0xF2, 0x01});
  ASSERT_TRUE(ReadProductionRecord(t, true, &back));
  EXPECT_EQ(back, record);
}

}  // namespace
}  // namespace tavrin::firmlift
