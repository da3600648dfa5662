// Every output report of each programming procedure, in order, against a model of the
// procedure written from its description (not from the code): the bytes of each report, the
// pause before it, and no report more. On the in-process simulator, on virtual time.

#include <sstream>

#include "cli/fl_command.h"
#include "firmlift/ice.h"
#include "tests/firmlift/firmlift_fixture.h"

namespace tavrin::firmlift {
namespace {

using namespace testing;
using sim::testing::Tagged;

constexpr uint8_t kUnlock0 = kBootloaderUnlock[0], kUnlock1 = kBootloaderUnlock[1];

// One report the procedure must send: its bytes after the report ID (the rest zero, but for
// the ROM packet address in bytes 62–63), the least time since the report before it, and how
// often it may come in a row (busy polls).
struct Want {
  // In Matches these bytes win over the ROM address, and with rom unset bytes 62 and 63 must be
  // zero like the rest, unless head is long enough to cover them, as the 64-byte packets of
  // LegacyUsbModel are.
  Bytes head;
  int64_t after = 0;
  std::optional<uint16_t> rom;
  int minTimes = 1, maxTimes = 1;
  std::string what;
};

// Builds the expected list by chained calls in sending order. A pause given by Wait is held in
// wait_ until the next report is added, so it always describes the gap before that report and is
// written after the one that causes it.
class Model {
 public:
  // The next report comes at least ms after the last one.
  Model& Wait(int64_t ms) {
    // Waits in a row do not add up: the longest counts, so Wait(50).Wait(6) asks for 50 ms.
    // Wait(0) changes nothing.
    wait_ = std::max(wait_, ms);
    return *this;
  }
  Model& Report(Bytes head, std::string what, std::optional<uint16_t> rom = std::nullopt, int minTimes = 1,
                int maxTimes = 1) {
    wants.push_back({std::move(head), wait_, rom, minTimes, maxTimes, std::move(what)});
    // The pause belongs to one report only. Without this reset every later report would inherit
    // the longest wait so far.
    wait_ = 0;
    return *this;
  }
  // A controller write through the bridge's transfer class: 0xA3, length, 0, the command.
  Model& Tp(Bytes command, std::string what, std::optional<uint16_t> rom = std::nullopt) {
    // The length counts the command alone, not these three bytes: an unlock gives 3, a packet of
    // 0xC3 and 32 data bytes gives 33, a region declaration 10.
    Bytes head{0xA3, uint8_t(command.size()), 0x00};
    head.insert(head.end(), command.begin(), command.end());
    return Report(std::move(head), std::move(what), rom);
  }
  // Unlike Tp, the third byte is the given length instead of 0, and the second is 1 for the single
  // code byte. The times let one model step stand for a run of identical polls.
  Model& Query(uint8_t code, uint8_t length, int minTimes = 1, int maxTimes = 1) {
    return Report({0xA3, 0x01, length, code}, "query " + Hex(code), std::nullopt, minTimes, maxTimes);
  }
  // With rest empty this is the bare three-byte unlock. Otherwise rest follows the two unlock
  // bytes and makes it a region declaration, whose first byte goes into the failure text.
  Model& Unlock(Bytes rest = {}) {
    Bytes c{0xC4, kUnlock0, kUnlock1};
    c.insert(c.end(), rest.begin(), rest.end());
    return Tp(c, rest.empty() ? "unlock" : "declare region " + Hex(rest[0]));
  }
  Model& ToApplication() { return Unlock().Wait(50).Tp({0xC1}, "to the application"); }

  static std::string Hex(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02X", v);
    return b;
  }

  std::vector<Want> wants;

 private:
  int64_t wait_ = 0;
};

// High byte first, with anything above 24 bits dropped: 0x125F becomes 00 12 5F. A checksum passed
// through here is therefore taken modulo 2^24.
Bytes Be24(uint32_t v) { return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Bitwise CRC-16 with the reflected polynomial 0x8408 and a start value of 0, over the addresses
// from `from` up to but not including `to`.
uint16_t Kermit(const TestImage& im, uint32_t from, uint32_t to) {
  uint16_t crc = 0;
  for (uint32_t a = from; a < to; ++a) {
    crc ^= im.bytes[a];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
  }
  return crc;
}

// The reports sent from `from` on, against the model, one by one.
::testing::AssertionResult Matches(const std::vector<Sent>& sent, size_t from, const Model& model, uint8_t reportId) {
  size_t i = from;
  // The first pause is measured from the report sent just before the procedure, which belongs to
  // the search or the switch, or from time 0 when there is none.
  int64_t lastAt = from > 0 ? sent[from - 1].at : 0;
  for (size_t w = 0; w < model.wants.size(); ++w) {
    const Want& want = model.wants[w];
    auto same = [&](const std::vector<uint8_t>& r) {
      if (r.empty() || r[0] != reportId || r.size() < 1 + want.head.size()) return false;
      // The whole report is compared, not just the head, so stale bytes left in a reused buffer
      // past the expected ones count as a mismatch.
      for (size_t k = 1; k < r.size(); ++k) {
        uint8_t expect = 0;
        if (k >= 1 && k - 1 < want.head.size()) expect = want.head[k - 1];
        else if (want.rom && k == kRomAddressByte) expect = uint8_t(*want.rom >> 8);
        else if (want.rom && k == kRomAddressByte + 1) expect = uint8_t(*want.rom);
        if (r[k] != expect) return false;
      }
      return true;
    };
    int times = 0;
    // Takes as many equal reports as maxTimes allows. Two neighbouring steps with the same bytes
    // would therefore blur together if the first may repeat. An eleventh poll where ten are
    // allowed is held against the next step and fails there.
    while (times < want.maxTimes && i < sent.size() && same(sent[i].report)) {
      // Only the first of a run of repeats is held to the pause; the gaps between the polls
      // themselves are not checked.
      if (times == 0 && sent[i].at - lastAt < want.after)
        return ::testing::AssertionFailure() << "report " << i - from << " (" << want.what << ") came "
                                             << sent[i].at - lastAt << " ms after the one before, not " << want.after;
      lastAt = sent[i].at;
      ++times;
      ++i;
    }
    if (times < want.minTimes) {
      std::ostringstream got;
      if (i < sent.size())
        for (size_t k = 0; k < std::min<size_t>(12, sent[i].report.size()); ++k) got << Model::Hex(sent[i].report[k]) << ' ';
      return ::testing::AssertionFailure() << "report " << i - from << " should be " << want.what << " (model step " << w
                                           << "), is " << (i < sent.size() ? got.str() : "missing");
    }
  }
  if (i != sent.size())
    return ::testing::AssertionFailure() << sent.size() - i << " reports more than the procedure sends, the first at "
                                         << i - from;
  return ::testing::AssertionSuccess();
}

// Packets of 32 bytes through the transfer class from `from` up to (end OR 0x1F).
void Packets(Model& m, const TestImage& im, uint32_t from, uint32_t end, const std::function<uint8_t(uint32_t)>& byteAt,
             const std::function<void(Model&, uint32_t)>& after) {
  // The bound is inclusive, so an end that is a multiple of 32 still gets a packet starting at it:
  // for 0x1220 the last packet starts at 0x1220, for 0x125F at 0x1240.
  for (uint32_t a = from; a <= (end | 0x1F); a += 32) {
    Bytes d{0xC3};
    for (uint32_t k = 0; k < 32; ++k) d.push_back(byteAt(a + k));
    m.Tp(d, "packet " + std::to_string(a));
    // Called after the last packet too, so a wait left pending there applies to whatever follows
    // the region, such as the next declaration.
    after(m, a);
  }
  (void)im;
}

// ProgramRegionsBridge, paused or fast, from its description.
Model RegionsBridgeModel(const TestImage& im, uint32_t page, bool fast) {
  Model m;
  m.Query(0xC0, 2).Wait(10);  // 10 ms between the mode query and its answer
  m.Query(0x61, 5).Query(0xC7, 1);
  if (fast) m.Report({0xF3, 0x01}, "fast mode on");
  // A page is closed off at its first packet, not its last: with 256-byte pages packet 0x100 is
  // followed by 50 ms and a checksum query, packet 0x120 by 6 ms only. The query uses up the wait,
  // so the next packet may follow it at once. Fast mode has neither pauses nor queries.
  auto after = [&](Model& mm, uint32_t a) {
    if (fast) return;
    mm.Wait(a % page == 0 ? 50 : 6);
    if (a % page == 0) mm.Query(0xC7, 1);
  };
  // The data flash is declared and sent before the application. Bit 0x80 of the region byte marks
  // fast mode: 0x01 becomes 0x81 here, 0x00 becomes 0x80 for the application.
  m.Unlock(Cat(Cat({uint8_t(fast ? 0x81 : 0x01)}, Be24(im.dfEnd)), Be24(im.DfSum()))).Wait(fast ? 0 : 50);
  Packets(m, im, im.dfStart, im.dfEnd, [&](uint32_t a) { return im.bytes[a]; }, after);
  // Padding always reaches past the image. For an appEnd of 0x1234 this gives 0x123F + 32 =
  // 0x125F, so 43 bytes of 0xFF are added to the sum. The end is exclusive: the last packet, at
  // 0x1240, also carries the byte at 0x125F, which is taken from the image and is not in the sum.
  const uint32_t end = (im.appEnd | 0x1F) + 32;
  const uint32_t sum = im.AppSum() + 0xFF * (end - im.appEnd);
  m.Unlock(Cat(Cat({uint8_t(fast ? 0x80 : 0x00)}, Be24(end)), Be24(sum))).Wait(fast ? 0 : 50);
  Packets(m, im, 0, end, [&](uint32_t a) { return a >= im.appEnd && a < end ? uint8_t(0xFF) : im.bytes[a]; }, after);
  return m.ToApplication();
}

// The declarations and padding are those of the bridge procedure without fast mode. The pauses are
// shorter, 5 ms at a page start and 1 ms elsewhere, the page is fixed at 512 bytes, and there is
// one more query, 0x40, at the start.
Model RegionsUsbModel(const TestImage& im) {
  Model m;
  m.Query(0xC0, 1).Query(0x40, 4).Query(0x61, 5).Query(0xC7, 1);
  auto after = [](Model& mm, uint32_t a) {
    mm.Wait(a % 512 == 0 ? 5 : 1);
    if (a % 512 == 0) mm.Query(0xC7, 1);
  };
  m.Unlock(Cat(Cat({0x01}, Be24(im.dfEnd)), Be24(im.DfSum()))).Wait(5);
  Packets(m, im, im.dfStart, im.dfEnd, [&](uint32_t a) { return im.bytes[a]; }, after);
  const uint32_t end = (im.appEnd | 0x1F) + 32;
  m.Unlock(Cat(Cat({0x00}, Be24(end)), Be24(im.AppSum() + 0xFF * (end - im.appEnd)))).Wait(5);
  Packets(m, im, 0, end, [&](uint32_t a) { return a >= im.appEnd && a < end ? uint8_t(0xFF) : im.bytes[a]; }, after);
  return m.ToApplication();
}

Model LegacyBridgeModel(const TestImage& im) {
  Model m;
  m.Query(0xC0, 1).Query(0x61, 5);
  m.Unlock().Wait(50);
  // Rounds up to whole packets and adds one more, so the last packet is all 0xFF even when appEnd
  // is a multiple of 32. For 0x1234 this is 0x1240 + 32 = 0x1260, with the last packet at 0x1240.
  const uint32_t padded = ((im.appEnd + 31) / 32) * 32 + 32;
  for (uint32_t a = 0; a < padded; a += 32) {
    Bytes d{0xC3};
    for (uint32_t k = 0; k < 32; ++k) d.push_back(a + k >= im.appEnd ? 0xFF : im.bytes[a + k]);
    m.Tp(d, "packet " + std::to_string(a)).Wait(a % 512 == 0 ? 50 : 6);
  }
  return m.ToApplication();  // no query in between: the bridge's error reports are looked for among what came
}

Model RomModel(const TestImage& im) {
  Model m;
  m.Query(0x61, 5);
  // One region from start to finish: declaration with the CRC in place of a sum, packets, checksum
  // trigger, checksum read. Each of the first three is followed by 1 ms and one to ten status
  // polls, so the next report may come straight after a poll.
  auto region = [&](uint8_t type, uint32_t from, uint32_t end, uint16_t crc) {
    m.Unlock(Cat(Cat({type}, Be24(end)), {0x00, uint8_t(crc >> 8), uint8_t(crc)})).Wait(1);
    m.Query(0x80, 1, 1, 10).Wait(0);
    for (uint32_t a = from; a <= (end | 0x1F); a += 32) {
      Bytes d{0xC3};
      // Bytes past the end are sent as 0x00, not as the 0xFF of the other procedures; an end on a
      // multiple of 32 gives a last packet of zeros only.
      for (uint32_t k = 0; k < 32; ++k) d.push_back(a + k < end ? im.bytes[a + k] : 0x00);
      m.Tp(d, "packet " + std::to_string(a), uint16_t(a & 0xFFFF)).Wait(1);
      m.Query(0x80, 1, 1, 10);
    }
    // Only the application's checksum trigger carries the CRC.
    m.Tp({0xC7}, "checksum trigger", type == 0x00 ? std::optional<uint16_t>(crc) : std::nullopt).Wait(1);
    m.Query(0x80, 1, 1, 10).Query(0xC7, 4);
  };
  // The two CRCs leave out different bytes: the data flash's skips its first two, the
  // application's its last two. An appEnd of 0x1234 is covered up to and including 0x1231.
  region(0x01, im.dfStart, im.dfEnd, Kermit(im, im.dfStart + 2, im.dfEnd));
  region(0x00, 0, im.appEnd, Kermit(im, 0, im.appEnd - 2));
  return m.ToApplication();
}

Model LegacyUsbModel(const TestImage& im) {
  Model m;
  m.Report({0xA5, 0xF1, 0x00, 0x00}, "start").Wait(5);
  // Packets are bare data with no command or address. The bound yields exactly one packet at or
  // past appEnd, 32 bytes of 0xFF and 32 of 0x00: for 0x1234 it is the one at 0x1240. The packet
  // before it is filled from the image even beyond appEnd.
  for (uint32_t a = 0; a < im.appEnd + 64; a += 64) {
    Bytes d;
    for (uint32_t k = 0; k < 64; ++k) d.push_back(a >= im.appEnd ? (k < 32 ? 0xFF : 0x00) : im.bytes[a + k]);
    m.Report(d, "packet " + std::to_string(a)).Wait(a % 512 == 0 ? 5 : 1);
  }
  return m.Report({0xAA, 0x55, 0xA5, 0xF1}, "end");
}

// Behind the bridge: search, switch, then the procedure on its own.
struct Recorded {
  bool ok;
  size_t from;
  uint8_t reportId;
};
Recorded BridgeProcedure(Env& env, const hex::FirmLiftImage& image) {
  EXPECT_EQ(env.Search(), 1);
  DeviceEntry e = env.context->entries.at(0);
  Transport t(*env.context, e);
  if (e.kind == kBridgeApplication) {
    EXPECT_TRUE(SwitchToBootloaderBridge(t, &e));
  }
  Lines sink;
  // Taken after the switch, so the reports of the search and the switch are left out of the
  // comparison.
  const size_t from = env.recorder.sent.size();
  const int p = e.ProtocolNumber();
  bool ok;
  // Below 0x104 the legacy procedure runs, from 0x104 to 0x106 the region one, and from 0x107 on
  // the ROM one.
  if (p < 0x104) ok = ProgramLegacyBridge(t, image, sink);
  else if (p >= 0x107) ok = ProgramRom(t, image, sink);
  else ok = ProgramRegionsBridge(t, image, sink);
  return {ok, from, e.reportId};
}

// On USB: the switch, the re-enumeration, then the procedure.
Recorded UsbProcedure(Env& env, const hex::FirmLiftImage& image, bool legacy) {
  EXPECT_EQ(env.Search(), 1);
  {
    // This transport lives only inside the block, so it is gone before the search for the
    // re-enumerated device, and the entry is read afresh afterwards.
    Transport t(*env.context, env.context->entries[0]);
    legacy ? SwitchToBootloaderLegacyUsb(t) : SwitchToBootloaderUsb(t);
  }
  EXPECT_TRUE(env.SearchUntil(0, kUsbBootloader));
  const DeviceEntry e = env.context->entries[0];
  Transport t(*env.context, e);
  Lines sink;
  const size_t from = env.recorder.sent.size();
  const int p = e.ProtocolNumber();
  const bool ok = legacy ? ProgramLegacyUsb(t, image, sink)
                  : p <= 0x106 ? ProgramRegionsUsb(t, image, sink)
                               : ProgramRom(t, image, sink);
  return {ok, from, e.reportId};
}

TEST(FirmLiftReports, EveryProcedureSendsWhatItsDescriptionSaysAndNothingMore) {
  const TestImage regions = MakeImage(0x1234);
  const TestImage legacy = MakeImage(0x1234, 0);
  const TestImage rom = Tagged(MakeImage(), 0x10, 0x25);
  const TestImage usbRegions = MakeImage();
  std::string fast = ScenarioText("bridge-region");
  // The counts are the lengths of the searched texts, 16 and 12. A scenario that no longer holds
  // one of them makes replace throw instead of quietly testing the wrong mode.
  fast.replace(fast.find("protocol = 1.5.0"), 16, "protocol = 1.6.0");
  fast.replace(fast.find("hardware = 8"), 12, "hardware = 8\ncompletion_delay_ms = 0");
  struct Case {
    const char* why;
    std::string scenario;
    const TestImage& image;
    Model model;
    int usb;  // 0 bridge, 1 USB, 2 USB legacy
  } cases[] = {
      {"regions behind the bridge, 512-byte pages", ScenarioText("bridge-region"), regions,
       RegionsBridgeModel(regions, 512, false), 0},
      {"regions behind the bridge, 256-byte pages", ScenarioText("bridge-region-256"), regions,
       RegionsBridgeModel(regions, 256, false), 0},
      {"regions behind the bridge, fast mode", fast, regions, RegionsBridgeModel(regions, 512, true), 0},
      {"legacy behind the bridge", ScenarioText("bridge-legacy"), legacy, LegacyBridgeModel(legacy), 0},
      {"ROM behind the bridge", ScenarioText("bridge-rom"), rom, RomModel(rom), 0},
      {"regions on USB", ScenarioText("usb-region"), usbRegions, RegionsUsbModel(usbRegions), 1},
      {"ROM on USB", ScenarioText("usb-rom"), rom, RomModel(rom), 1},
      {"legacy on USB", ScenarioText("usb-legacy"), legacy, LegacyUsbModel(legacy), 2},
  };
  for (const auto& c : cases) {
    Env env(c.scenario);
    const Recorded r = c.usb ? UsbProcedure(env, Load(c.image), c.usb == 2) : BridgeProcedure(env, Load(c.image));
    EXPECT_TRUE(r.ok) << c.why;
    EXPECT_TRUE(Matches(env.recorder.sent, r.from, c.model, r.reportId)) << c.why;
    // The reports alone show what was sent; this shows that the closing switch to the application
    // took effect.
    EXPECT_FALSE(env.Controller().InBootloader()) << c.why;
  }
}

// Fast mode that does not engage falls back at once, with one 0xF3 0x00 and nothing at the end.
TEST(FirmLiftReports, AFastModeFallbackSendsFastModeOffOnce) {
  const TestImage im = MakeImage(0x1234);
  std::string text = ScenarioText("bridge-region");
  text.replace(text.find("protocol = 1.5.0"), 16, "protocol = 1.6.0");
  // The same set-up as the fast case of the test above except for this delay, 9 ms in place of 0,
  // which keeps fast mode from engaging.
  text.replace(text.find("hardware = 8"), 12, "hardware = 8\ncompletion_delay_ms = 9");
  Env env(text);
  const Recorded r = BridgeProcedure(env, Load(im));
  ASSERT_TRUE(r.ok);
  int off = 0;
  size_t offAt = 0;
  for (size_t i = r.from; i < env.recorder.sent.size(); ++i) {
    const auto& rep = env.recorder.sent[i].report;
    if (rep[1] == 0xF3 && rep[2] == 0x00) ++off, offAt = i;
  }
  EXPECT_EQ(off, 1);
  // Right after the data-flash declaration.
  const auto& before = env.recorder.sent[offAt - 1].report;
  // Byte 0 is the report ID, so the command starts at byte 4: 0xC4, two unlock bytes, then the
  // region byte at 7, still with its fast-mode bit.
  EXPECT_TRUE(before[1] == 0xA3 && before[4] == 0xC4 && before[7] == 0x81);
}

// A controller sent to ICE mode: until its chip is known the run ends "not supported", but the
// controller and the bridge are released as always: 0xA1 0x05, 0xF2 0x00, 50 ms, 0xF1 0x00.
TEST(FirmLiftReports, TheIcePathReleasesTheControllerAndTheBridge) {
  for (const char* chip : {"0x10,0x21", "0x06,0x00", "0xFF,0x00"}) {
    std::string text = ScenarioText("bridge-region");
    text.replace(text.find("chip = 0x03,0x00"), 16, std::string("chip = ") + chip);
    {
      // Both ways of starting a run get their own Env, so the second packet count is not mixed
      // with the first run's.
      Env env(text);
      const Silent s = RunSilentOn(env, MakeImage(0x1800), 0x0003);
      EXPECT_EQ(s.code, kExitIceUnsupported) << chip;
      const auto& sent = env.recorder.sent;
      ASSERT_GE(sent.size(), 3u);
      const auto tail = std::vector<Sent>(sent.end() - 3, sent.end());
      EXPECT_EQ(Bytes(tail[0].report.begin(), tail[0].report.begin() + 3), (Bytes{3, 0xA1, 0x05})) << chip;
      EXPECT_EQ(Bytes(tail[1].report.begin(), tail[1].report.begin() + 3), (Bytes{3, 0xF2, 0x00})) << chip;
      EXPECT_EQ(Bytes(tail[2].report.begin(), tail[2].report.begin() + 3), (Bytes{3, 0xF1, 0x00})) << chip;
      EXPECT_GE(tail[2].at - tail[1].at, 50) << chip;
      EXPECT_EQ(env.Controller().Counters().packets, 0u);
    }
    // tavrin fl-program routes it the same way: no region procedure, no success.
    {
      Env env(text);
      const auto file = std::filesystem::temp_directory_path() / ("fl-ice-" + std::to_string(::getpid()) + ".hex");
      {
        // The inner block closes the stream, so the file is complete on disk before the command
        // reads it.
        std::ofstream f(file, std::ios::binary);
        f << ToHex(MakeImage(0x1800));
      }
      std::ostringstream out, err;
      cli::FlOptions o;
      o.hexFile = file.string();
      EXPECT_EQ(cli::RunFlProgram(o, env.recorder, env.loop, out, err), 7) << chip;  // not for this controller
      std::filesystem::remove(file);
      EXPECT_NE(err.str().find("[Error]The TP-IC not support ICE Mode Program!"), std::string::npos) << err.str();
      EXPECT_EQ(out.str().find("[Success]"), std::string::npos) << out.str();
      EXPECT_EQ(env.Controller().Counters().packets, 0u) << chip;
    }
  }
}

TEST(FirmLiftReports, AFileWithNothingToProgramIsRefusedByFlProgram) {
  for (const std::string& text : {std::string(), std::string(":00000001FF\r\n"), std::string("\r\n\r\n")}) {
    Env env(ScenarioText("bridge-region"));
    const auto file = std::filesystem::temp_directory_path() / ("fl-empty-" + std::to_string(::getpid()) + ".hex");
    {
      std::ofstream f(file, std::ios::binary);
      f << text;
    }
    std::ostringstream out, err;
    cli::FlOptions o;
    o.hexFile = file.string();
    EXPECT_EQ(cli::RunFlProgram(o, env.recorder, env.loop, out, err), 4);  // a bad file
    std::filesystem::remove(file);
    EXPECT_NE(err.str().find("[Error] Rerun this tool and select the correct Hex file !!!"), std::string::npos);
    // Not even a search report goes out, so the file has to be judged before the device is
    // touched.
    EXPECT_TRUE(env.recorder.sent.empty()) << "nothing is sent for it";
  }
}

}  // namespace
}  // namespace tavrin::firmlift
