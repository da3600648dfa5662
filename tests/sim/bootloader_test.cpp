// The controller's bootloaders from the host's side: every upgrade procedure's report sequence
// fed straight into the simulator on virtual time, with its pauses honoured or cut short; the
// fault hooks; USB re-enumeration; the bridge's firmware change; the I2C adapter.

#include <gtest/gtest.h>

#include <cstdlib>

#include "firmware/hex/firmlift_hex.h"
#include "platform/i2c/i2c_adapter.h"
#include "sim/dump.h"
#include "sim/scenario_bus.h"
#include "tests/sim/upgrade_feed.h"

namespace tavrin::sim {
namespace {

using namespace testing;

// ---- The bench's procedures (bridge, bootloader protocol) -------------------------------

struct Pauses {
  // Milliseconds added to the bench's read waits and to its waits after data packets that need the
  // long pause.
  int settle = 1;
  // Milliseconds taken off each pause, to see what a host in too much of a hurry runs into.
  int shortBy = 0;
  // A pause shorter than the cut becomes 0 instead of negative: with shortBy 26, a wait of 15 ms
  // vanishes and one of 51 ms becomes 25.
  int operator()(int ms) const { return std::max(0, ms - shortBy); }
};

// The bridge session the bench has opened before it enters the bootloader.
void BridgeSession(Feeder& f) {
  f.Write({0xF1, 0x01}, 5);
  f.Write({0xA1, 0x01, 0x82, 0x09, 0x10}, 10);
}

// Bench: test mode, vendor protocol, mode query, unlock + C2 when in application mode.
bool BenchEnterBootloader(Feeder& f, Pauses p) {
  // Returns true only if the controller reports bootloader mode, 0x55, and its kernel answer names
  // the expected data flash start. The pauses come from p, so a test can shorten them.
  f.Write({0xF2, 0x01}, p(10));
  f.Tp({0xF4, 0x51}, 0, p(15));
  Report mode = f.Read(0xC0, 2, p(p.settle + 15));
  // An empty answer counts as not being in the bootloader. A controller already there skips the
  // loop; otherwise the unlock and switch are tried at most twice, each time asking for the mode
  // again after the 200 ms the switch is given.
  for (int attempt = 0; attempt < 2 && (mode.empty() || mode[0] != 0x55); ++attempt) {
    Report unlock{0xC4};
    for (uint8_t b : Unlock()) unlock.push_back(b);
    f.Tp(unlock, 0, p(15));
    f.Tp({0xC2}, 0, p(15));
    f.Pause(p(200));
    mode = f.Read(0xC0, 2, p(p.settle + 15));
  }
  if (mode.empty() || mode[0] != 0x55) return false;
  f.Read(0x42, 2, p(p.settle + 15));
  Report kernel = f.Read(0x61, 5, p(p.settle + 15));
  f.Read(0x40, 8, p(p.settle + 15));
  // Bytes 2 to 4 hold a 24-bit address, highest byte first: 01 E0 00 gives 0x1E000, where the data
  // flash begins. The size test comes first so that a short answer is not indexed.
  return kernel.size() == 5 && (uint32_t(kernel[2]) << 16 | kernel[3] << 8 | kernel[4]) == 0x1E000;
}

// Bench return to application mode (region procedures).
Report BenchReturn(Feeder& f, Pauses p, bool legacy = false) {
  // The caller judges the returned mode: 0x5A means the application runs, 0x55 that the controller
  // stayed in the bootloader, for example after a wrong sum. The legacy form sends 0xC4 without
  // the unlock bytes and waits longer.
  Report unlock{0xC4};
  if (!legacy)
    for (uint8_t b : Unlock()) unlock.push_back(b);
  f.Tp(unlock, 0, p(legacy ? 60 : 15));
  f.Tp({0xC1}, 0, p(15));
  f.Pause(p(200));
  return f.Read(0xC0, 1, p(p.settle + 15));
}

// Bench 32-byte region procedure: the declaration with the last address and the sum, then
// packets from the 32-byte block of the region's lowest address, a packet counter in 37–38.
void BenchRegion(Feeder& f, const TestImage& im, Pauses p, uint8_t type, uint32_t low, uint32_t high,
                 uint32_t sum, uint32_t page, int packetLength = 32, bool declareFirst = false) {
  // Type 0 is the application and 1 the data flash. Here high is the last address inside the
  // region, whereas the FirmLift procedures below declare the address after the last one.
  const bool app = type == 0;
  // The variable-length form splits the declaration in two: 0xC9 carries type, last address and
  // sum, then 0xC4 with the unlock bytes opens the region. Both must be acknowledged before data
  // follows.
  if (declareFirst) {
    Report declare{0xC9, type};
    Append24(&declare, high);
    Append24(&declare, sum);
    f.Tp(declare, 0, p(50), 0);
    f.AwaitAnswer(500);
    EXPECT_TRUE(f.LastAckEchoes());
    Report enable{0xC4, Unlock()[0], Unlock()[1], type};
    f.Tp(enable, 0, p(50), 1);
    f.AwaitAnswer(500);
    EXPECT_TRUE(f.LastAckEchoes());
  } else {
    Report c{0xC4, Unlock()[0], Unlock()[1], type};
    Append24(&c, high);
    Append24(&c, sum);
    f.Tp(c, 0, p(50), 0);
    f.AwaitAnswer(500);
    EXPECT_TRUE(f.LastAckEchoes());
  }
  // Example with high = 0x1F00: 4-byte and 16-byte packets go on to 0x1F0F, 32-byte packets to
  // 0x1F1F.
  const uint32_t n = uint32_t(packetLength);
  // Up to the end of the 16-byte block (short packets) or of the packet holding the last byte.
  const uint32_t last = n < 16 ? (high | 0x0F) : (high / n) * n + n - 1;
  int counter = 0;
  for (uint32_t addr = low - low % n; addr <= last; addr += n, ++counter) {
    Report d{0xC3};
    // Bytes beyond the region are sent as 0x00, so they add nothing to a byte sum.
    for (uint32_t i = 0; i < n; ++i) d.push_back(addr + i <= high ? im.bytes[addr + i] : 0x00);
    const bool pageStart = addr % page == 0;
    // The feeder keeps this as the position of the first error, which lets the tests name the
    // packet that was refused.
    f.step_ = int(addr);
    // A page start and each data flash packet get the long wait, 51 ms with the default settle;
    // other application packets get 6 ms.
    f.Tp(d, 0, p(!app || pageStart ? p.settle + 50 : 6), counter);
    f.AwaitAnswer(500);
    // Once a transfer has failed, a missing echo is accepted. The tests that provoke errors could
    // not run this procedure to its end otherwise, and they check the error count themselves.
    EXPECT_TRUE(f.LastAckEchoes() || f.i2cErrors_ > 0) << std::hex << addr;
  }
}

void BenchProgramRegions(Feeder& f, const TestImage& im, Pauses p, int packetLength = 32) {
  const bool variable = packetLength != 32;
  // An image without data flash skips the region; dfEnd - 1 would lie before its start. The
  // application goes last.
  if (im.dfEnd > im.dfStart)
    BenchRegion(f, im, p, 0x01, im.dfStart, im.dfEnd - 1, im.DfSum(), 512, packetLength, variable);
  BenchRegion(f, im, p, 0x00, 0, im.appEnd - 1, im.AppSum(), 512, packetLength, variable);
}

TEST(Bootloader, BenchRegionProcedureWritesTheImageAndReturnsToTheApplication) {
  Feeder f(ScenarioText("bridge-region"));
  ASSERT_TRUE(f.Open());
  const TestImage im = MakeImage();
  BridgeSession(f);
  ASSERT_TRUE(BenchEnterBootloader(f, {}));
  BenchProgramRegions(f, im, {});
  const Report mode = BenchReturn(f, {});
  ASSERT_FALSE(mode.empty());
  EXPECT_EQ(mode[0], 0x5A);
  EXPECT_EQ(f.Controller().Status(), 0);
  EXPECT_TRUE(f.FlashMatches(im, 0, im.appEnd));
  EXPECT_TRUE(f.FlashMatches(im, im.dfStart, im.dfEnd));
  EXPECT_EQ(f.i2cErrors_, 0);
  // Correct bytes alone are not enough: a procedure that hit a busy controller and still succeeded
  // would show up in this counter.
  EXPECT_EQ(f.Controller().Counters().nacksWhileBusy, 0u);
  // The closing pair after programming.
  f.Tp({0xCE}, 0, 15);
  f.Pause(200);
}

// The image goes through a HEX file and FirmLift's reader; what the simulator dumps equals it
// over the file's data ranges.
TEST(Bootloader, TheDumpedFlashEqualsTheHexImage) {
  const TestImage made = MakeImage(0x3000, 0x123);
  // Any message from the parser fails the test, so even a file that loads with a remark is not
  // accepted.
  struct Quiet : hex::MessageSink {
    void Message(const std::string& m) override { ADD_FAILURE() << m; }
  } sink;
  hex::FirmLiftImage loaded;
  ASSERT_TRUE(hex::ParseFirmLiftHex(ToHex(made), loaded, sink, hex::MessageTarget::Console));
  TestImage im;
  im.bytes = loaded.data;
  im.dfStart = loaded.dataFlashStart;
  // The region ends are rebuilt from the data records alone. Taking the maximum makes the result
  // independent of the order of the records.
  for (const auto& r : loaded.records) {
    if (r.type != 0) continue;
    if (r.address < im.dfStart) im.appEnd = std::max(im.appEnd, r.address + r.count);
    else im.dfEnd = std::max(im.dfEnd, r.address + r.count);
  }
  ASSERT_EQ(im.appEnd, made.appEnd);
  ASSERT_EQ(im.dfEnd, made.dfEnd);

  Feeder f(ScenarioText("bridge-region"));
  ASSERT_TRUE(f.Open());
  BridgeSession(f);
  ASSERT_TRUE(BenchEnterBootloader(f, {}));
  BenchProgramRegions(f, im, {});
  ASSERT_EQ(BenchReturn(f, {}).at(0), 0x5A);
  const auto dir = std::filesystem::temp_directory_path() / ("sim-hex-" + std::to_string(::getpid()));
  std::string error;
  ASSERT_TRUE(DumpScenario(f.bus_, *f.scenario_, dir, &error)) << error;
  const std::string flash = ReadWholeFile(dir / "tp.flash.bin").value_or("");
  const std::string state = ReadWholeFile(dir / "tp.ini").value_or("");
  std::filesystem::remove_all(dir);
  ASSERT_EQ(flash.size(), kFlashSize);
  // Only addresses covered by data records are compared; the HEX file says nothing about the gaps
  // between them.
  for (const auto& r : loaded.records) {
    if (r.type != 0) continue;
    for (uint32_t a = r.address; a < r.address + r.count; ++a)
      ASSERT_EQ(uint8_t(flash[a]), im.bytes[a]) << std::hex << a;
  }
  EXPECT_NE(state.find("mode=ap\nstatus=0\n"), std::string::npos) << state;
  EXPECT_NE(state.find("nacks_while_busy=0\n"), std::string::npos) << state;
}

TEST(Bootloader, BenchVariableLengthProcedureWithShortPackets) {
  std::string text = ScenarioText("bridge-region");
  // The replaced text is exactly 16 characters long. If the scenario no longer held it, find would
  // return npos and replace would throw, so the test cannot run on the old protocol unnoticed.
  text.replace(text.find("protocol = 1.5.0"), 16, "protocol = 1.7.0");
  // The two lengths lie on either side of the n < 16 choice in BenchRegion. The application ends
  // at 0x1F01, so a single byte falls in its last 16-byte block and the rest of that block is
  // filler.
  for (int n : {4, 16}) {
    Feeder f(text);
    ASSERT_TRUE(f.Open());
    const TestImage im = MakeImage(0x1F01, 0x31);
    BridgeSession(f);
    ASSERT_TRUE(BenchEnterBootloader(f, {}));
    BenchProgramRegions(f, im, {}, n);
    const Report mode = BenchReturn(f, {});
    ASSERT_FALSE(mode.empty()) << n;
    EXPECT_EQ(mode[0], 0x5A) << n;
    EXPECT_TRUE(f.FlashMatches(im, 0, im.appEnd)) << n;
    EXPECT_TRUE(f.FlashMatches(im, im.dfStart, im.dfEnd)) << n;
    EXPECT_EQ(f.i2cErrors_, 0) << n;
  }
}

TEST(Bootloader, BenchLegacyProcedureWritesTheFirstPageLast) {
  Feeder f(ScenarioText("bridge-legacy"));
  ASSERT_TRUE(f.Open());
  const TestImage im = MakeImage(0x1800, 0);
  const Pauses p;
  BridgeSession(f);
  ASSERT_TRUE(BenchEnterBootloader(f, p));
  const uint32_t first = 0, last = im.appEnd - 1;
  // Sends the image from address 0 up to the 32-byte block holding to. With real false the first
  // 512 bytes go out as 0xFF, so the first pass writes all the rest and the second pass puts in
  // the true first page. Bytes after the image are 0x00 in both.
  auto pass = [&](uint32_t to, bool real) {
    f.Tp({0xC4}, 0, p(60));
    f.Pause(p(60));
    for (uint32_t addr = first; addr <= (to | 0x1F); addr += 32) {
      Report d{0xC3};
      for (uint32_t i = 0; i < 32; ++i) {
        const uint32_t a = addr + i;
        d.push_back(a > last ? 0x00 : (!real && a < first + 512) ? 0xFF : im.bytes[a]);
      }
      f.step_ = int(addr);
      f.Tp(d, 0, addr % 512 == 0 ? p(p.settle + 60) : p(7));
    }
  };
  pass(last, false);
  EXPECT_EQ(f.Controller().Flash()[0], 0xFF) << "the first page holds 0xFF until the end";
  // This pass covers 0 to 511, sixteen packets, and starts with its own 0xC4 like the first one.
  pass(first + 511, true);
  const Report mode = BenchReturn(f, p, true);
  ASSERT_FALSE(mode.empty());
  EXPECT_EQ(mode[0], 0x5A);
  EXPECT_TRUE(f.FlashMatches(im, 0, im.appEnd));
  EXPECT_EQ(f.i2cErrors_, 0);
}

// ---- FirmLift's procedures -------------------------------------------------------------

void FirmLiftBridgeSession(Feeder& f) {
  f.Write({0xF1, 0x01}, 1);
  f.Write({0xF2, 0x01}, 1);
  f.Write({0xA1, 0x06, 0x00, 0x01}, 1);
  f.Write({0xA1, 0xFE, 0x02}, 1);
  f.Write({0xA1, 0x0B}, 200);
  f.Write({0xA1, 0x01, 0x82, 0x09}, 50);
  // An ASSERT leaves only this helper, not the test that called it; the caller goes on and fails
  // at its own checks.
  ASSERT_EQ(f.Read(0x42, 3, 10).size(), 3u);
  f.Write({0xF4, 0x00}, 1);
  f.Tp({0xF2, 0x01}, 0, 100);
}

// Unlocks the controller and switches it to the bootloader without asking for the mode; callers
// read 0xC0 themselves.
void FirmLiftToBootloader(Feeder& f, bool strap = false) {
  // The strap value is set before the switch command and put back only after it has been sent, so
  // both writes must stay around 0xC2. Without the strap the controller simply gets 100 ms.
  if (strap) f.Write({0xA1, 0x0A, 0xFB}, 1);
  f.Tp({0xC4, Unlock()[0], Unlock()[1]}, 0, 50);
  f.Tp({0xC2}, 0, strap ? 10 : 100);
  if (strap) {
    f.Write({0xA1, 0x0A, 0xFF}, 1);
    f.Pause(100);
  }
}

// Sends the unlock and the return command and waits half a second. Nothing is read back, so
// success shows only in the controller's state.
void FirmLiftToApplication(Feeder& f) {
  f.Tp({0xC4, Unlock()[0], Unlock()[1]}, 0, 50);
  f.Tp({0xC1}, 0, 500);
}

// Fills the application up to (end OR 0x1F) + 32 with 0xFF: returns that end and its sum.
std::pair<uint32_t, uint32_t> FirmLiftPad(TestImage* im) {
  // For appEnd = 0x1234 this is 0x123F + 0x20 = 0x125F. The 43 bytes from 0x1234 on become 0xFF
  // and each adds 255 to the sum. The image itself is changed, so later comparisons up to this end
  // include the padding.
  const uint32_t end = (im->appEnd | 0x1F) + 32;
  uint32_t sum = im->AppSum();
  for (uint32_t a = im->appEnd; a < end; ++a) {
    im->bytes[a] = 0xFF;
    sum += 0xFF;
  }
  return {end, sum};
}

// The image is taken by value because FirmLiftPad alters it; the caller keeps the unpadded one and
// learns the padded end through padEnd. Fast mode needs both the wish and the controller's
// consent, and fastEngaged reports whether it was really answered.
void FirmLiftRegionsBridge(Feeder& f, TestImage im, bool wantFast, bool* fastEngaged,
                           uint32_t* padEnd, int shortBy = 0) {
  const Pauses p{.settle = 1, .shortBy = shortBy};
  const Report mode = f.Read(0xC0, 2, 10);
  ASSERT_EQ(mode.size(), 2u);
  ASSERT_EQ(mode[0], 0x55);
  // The top bit of the second mode byte says whether the controller can take the fast path.
  const bool fast = wantFast && (mode[1] & 0x80);
  const Report kernel = f.Read(0x61, 5, 10);
  // The first kernel byte decides the page size, and with it where the long pauses and the sum
  // checks fall.
  const uint32_t page = kernel.at(0) == 3 ? 512 : 256;
  // The controller's sum goes on from whatever it holds now, so the host starts from the same
  // value. Both wrap at 8 bits.
  uint8_t running = f.Read(0xC7, 1, 10).at(0);
  if (fast) f.Write({0xF3, 0x01}, 10);
  *fastEngaged = false;
  auto region = [&](uint8_t type, uint32_t from, uint32_t end, uint32_t sum) {
    // The top bit of the type asks for fast handling of this region: 0x01 becomes 0x81.
    Report c{0xC4, Unlock()[0], Unlock()[1], uint8_t(type | (fast ? 0x80 : 0))};
    Append24(&c, end);
    Append24(&c, sum);
    // Remembers how many answers were there before the command, so that an older answer cannot be
    // taken for this region's completion.
    const size_t before = f.answers_.size();
    f.Tp(c, 0, fast ? 3 : p(50));
    if (fast) {
      for (size_t i = before; i < f.answers_.size(); ++i) {
        const Report& a = f.answers_[i];
        if (a[1] == 0xAD && a[4] == 0xC4 && a[5] == 0x5A) *fastEngaged = true;
      }
    }
    // end is exclusive here, hence end - 1: a region ending at 0x125F is sent in packets up to and
    // including address 0x125F.
    for (uint32_t addr = from; addr <= ((end - 1) | 0x1F); addr += 32) {
      Report d{0xC3};
      for (uint32_t i = 0; i < 32; ++i) {
        d.push_back(im.bytes[addr + i]);
        running = uint8_t(running + im.bytes[addr + i]);
      }
      f.step_ = int(addr);
      if (fast) {
        f.Tp(d, 0, 0);
        // The answer takes the place of the pause; without waiting for it the packets would be
        // sent with nothing to pace them.
        f.AwaitAnswer(300);  // one answer per packet
        continue;
      }
      f.step_ = int(addr);
      f.Tp(d, 0, addr % page == 0 ? p(50) : p(6));
      if (addr % page == 0) {
        // The sum is read even when pauses are cut, so that both runs send the same traffic. It is
        // compared only in the unhurried run, as refused packets would make the two sums differ.
        const Report sum = f.Read(0xC7, 1, 2);
        if (shortBy == 0) {
          EXPECT_EQ(sum.at(0), running) << std::hex << addr;
        }
      }
    }
  };
  region(0x01, im.dfStart, im.dfEnd, im.DfSum());
  auto [end, sum] = FirmLiftPad(&im);
  *padEnd = end;
  region(0x00, 0, end, sum);
  if (fast) f.Pause(100);  // the bridge holds the last packets until the controller is free
  if (fast) f.Write({0xF3, 0x00}, 10);
  FirmLiftToApplication(f);
}

TEST(Bootloader, FirmLiftRegionProcedureBehindTheBridgeWith512And256BytePagesAndFastMode) {
  struct Case {
    std::string scenario;
    std::string protocol;  // replaced in the scenario
    // The first two cases differ in page size. The third is the first scenario with protocol
    // 1.6.0, and only there must fast mode engage.
    bool fast;
  } cases[] = {{"bridge-region", "", false}, {"bridge-region-256", "", false},
               {"bridge-region", "protocol = 1.6.0", true}};
  for (const auto& c : cases) {
    std::string text = ScenarioText(c.scenario);
    if (!c.protocol.empty()) text.replace(text.find("protocol = 1.5.0"), 16, c.protocol);
    Feeder f(text);
    ASSERT_TRUE(f.Open());
    TestImage im = MakeImage(0x1234);
    FirmLiftBridgeSession(f);
    FirmLiftToBootloader(f);
    bool fast = false;
    uint32_t padEnd = 0;
    FirmLiftRegionsBridge(f, im, c.fast, &fast, &padEnd);
    EXPECT_EQ(fast, c.fast) << c.scenario;
    EXPECT_EQ(padEnd, 0x125Fu);
    EXPECT_FALSE(f.Controller().InBootloader()) << c.scenario << " status " << int(f.Controller().Status());
    EXPECT_TRUE(f.FlashMatches(im, 0, im.appEnd)) << c.scenario;
    EXPECT_TRUE(f.FlashMatches(im, im.dfStart, im.dfEnd)) << c.scenario;
    for (uint32_t a = im.appEnd; a < padEnd; ++a) ASSERT_EQ(f.Controller().Flash()[a], 0xFF) << std::hex << a;
    EXPECT_EQ(f.i2cErrors_, 0) << c.scenario;
    EXPECT_EQ(f.Controller().Counters().nacksWhileBusy, 0u) << c.scenario;
  }
}

TEST(Bootloader, PausesCutShortMeetABusyController) {
  const TestImage im = MakeImage();
  // FirmLift's paused procedure waits without reading acknowledgements. Honoured, nothing is
  // refused; with every pause 5 ms short the 6 ms waits are 1 ms, less than the 2 ms a packet
  // takes, and the packet after the one that followed the first page start is refused.
  for (int shortBy : {0, 5}) {
    Feeder f(ScenarioText("bridge-region"));
    ASSERT_TRUE(f.Open());
    FirmLiftBridgeSession(f);
    FirmLiftToBootloader(f);
    bool fast = false;
    uint32_t padEnd = 0;
    FirmLiftRegionsBridge(f, im, false, &fast, &padEnd, shortBy);
    if (shortBy == 0) {
      EXPECT_EQ(f.i2cErrors_, 0);
      EXPECT_FALSE(f.Controller().InBootloader());
    } else {
      EXPECT_GT(f.i2cErrors_, 0);
      // (Its error report is read one packet later: it takes 2 ms to come back.)
      EXPECT_GE(f.firstErrorStep_, int(im.dfStart + 0x40));
      EXPECT_LE(f.firstErrorStep_, int(im.dfStart + 0x60));
      EXPECT_GT(f.Controller().Counters().nacksWhileBusy, 0u);
      EXPECT_TRUE(f.Controller().InBootloader()) << "the image did not go in whole";
    }
  }
  // The bench awaits each acknowledgement (about 2 ms), so a page start's pause cut below the
  // erase time shows: 51 − 26 = 25 ms + 2 < 30 + 2 ms erase and program.
  Feeder g(ScenarioText("bridge-region"));
  ASSERT_TRUE(g.Open());
  BridgeSession(g);
  ASSERT_TRUE(BenchEnterBootloader(g, {}));
  // Only the data flash region is sent, since the test needs no more than the first error. The
  // second packet, at +0x20, is the first to meet the running erase.
  BenchRegion(g, im, {.settle = 1, .shortBy = 26}, 0x01, im.dfStart, im.dfEnd - 1, im.DfSum(), 512);
  EXPECT_EQ(g.firstErrorStep_, int(im.dfStart + 0x20));
}

TEST(Bootloader, ProductionRecordFlashReadBackAndDataFlashErase) {
  Feeder f(ScenarioText("bridge-region"));
  ASSERT_TRUE(f.Open());
  BridgeSession(f);
  // The record is written in three parts in test mode; the controller is busy after the last.
  f.Tp({0xF2, 0x01}, 0, 10);
  Report record(64);
  for (size_t i = 0; i < record.size(); ++i) record[i] = uint8_t(0xA0 + i);
  // The parts are 31, 31 and 2 bytes, together the 64 of the record, and they must go in order
  // because no offset is sent with them.
  for (auto [from, n] : {std::pair{0, 31}, std::pair{31, 31}, std::pair{62, 2}}) {
    Report part{0x64};
    part.insert(part.end(), record.begin() + from, record.begin() + from + n);
    f.Tp(part, 0, 10);
  }
  EXPECT_EQ(f.Read(0x80, 1, 5), (Report{0x51})) << "busy writing";
  f.Pause(30);
  EXPECT_EQ(f.Read(0x80, 1, 5), (Report{0x50}));
  f.Tp({0xF2, 0x01}, 0, 10);
  // Two reads of 32 bytes make up the record: the second continues where the first stopped.
  Report back = f.Read(0x64, 32, 5);
  const Report second = f.Read(0x64, 32, 5);
  back.insert(back.end(), second.begin(), second.end());
  EXPECT_EQ(back, record);
  // In the bootloader: C8 sets the read address, each C5 reads the next 32 bytes.
  FirmLiftToBootloader(f);
  // The address is sent highest byte first, so 00 01 00 means 0x100. The second read then starts
  // at 0x120 without a new 0xC8.
  f.Tp({0xC8, 0x00, 0x01, 0x00}, 0, 5);
  const Report a = f.Read(0xC5, 32, 5), b = f.Read(0xC5, 32, 5);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a[0], f.Controller().Flash()[0x100]);
  EXPECT_EQ(b[0], f.Controller().Flash()[0x120]);
  // 63 02 after the unlock erases the data flash.
  f.Tp({0xC4, Unlock()[0], Unlock()[1]}, 0, 5);
  f.Tp({0x63, 0x02}, 0, 40);
  const auto& flash = f.Controller().Flash();
  // The range runs from the start of the data flash to the end of the whole flash, not just over
  // the bytes an image would use.
  EXPECT_TRUE(std::all_of(flash.begin() + 0x1E000, flash.end(), [](uint8_t v) { return v == 0xFF; }));
}

TEST(Bootloader, FirmLiftLegacyProcedureBehindTheBridge) {
  Feeder f(ScenarioText("bridge-legacy"));
  ASSERT_TRUE(f.Open());
  TestImage im = MakeImage(0x1234, 0);
  FirmLiftBridgeSession(f);
  FirmLiftToBootloader(f);
  ASSERT_EQ(f.Read(0xC0, 1, 10).at(0), 0x55);
  ASSERT_EQ(f.Read(0x61, 5, 10).size(), 5u);
  // Rounds up to whole packets and adds one more: 0x1234 becomes 0x1240, then 0x1260, or 147
  // packets. The legacy 0xC4 declares neither an end nor a sum, so the flash comparison up to end
  // is what proves the content.
  const uint32_t end = ((im.appEnd + 31) & ~31u) + 32;
  for (uint32_t a = im.appEnd; a < end; ++a) im.bytes[a] = 0xFF;
  f.Tp({0xC4, Unlock()[0], Unlock()[1]}, 0, 50);
  for (uint32_t addr = 0; addr < end; addr += 32) {
    Report d{0xC3};
    for (uint32_t i = 0; i < 32; ++i) d.push_back(im.bytes[addr + i]);
    f.Tp(d, 0, addr % 512 == 0 ? 50 : 6);
  }
  FirmLiftToApplication(f);
  EXPECT_FALSE(f.Controller().InBootloader());
  EXPECT_TRUE(f.FlashMatches(im, 0, end));
  EXPECT_EQ(f.i2cErrors_, 0);
}

// The CRC-16 known as Kermit: start value 0, lowest bit first, reflected polynomial 0x8408. The
// range excludes to. A single byte 0x01 gives 0x1189.
uint16_t Kermit(const TestImage& im, uint32_t from, uint32_t to) {
  uint16_t crc = 0;
  for (uint32_t a = from; a < to; ++a) {
    crc ^= im.bytes[a];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
  }
  return crc;
}

// Polls the ROM bootloader's busy state every 10 ms while it answers 'Q', at most 10 times.
bool WaitWhileBusy(Feeder& f) {
  // A missing answer is treated like busy and asked again, so true means that the controller
  // really replied with something other than 0x51. After ten tries the result is false.
  for (int i = 0; i < 10; ++i) {
    const Report a = f.Read(0x80, 1, 10);
    if (!a.empty() && a[0] != 0x51) return true;
  }
  return false;
}

TEST(Bootloader, FirmLiftRomProcedureChecksTheCrcOfEachRegion) {
  Feeder f(ScenarioText("bridge-rom"));
  ASSERT_TRUE(f.Open());
  const TestImage im = MakeImage();
  FirmLiftBridgeSession(f);
  FirmLiftToBootloader(f, /*strap=*/true);  // kernel byte 2 is 0x25
  ASSERT_EQ(f.Read(0xC0, 1, 10).at(0), 0x55);
  ASSERT_EQ(f.Read(0x61, 5, 10).size(), 5u);
  auto region = [&](uint8_t type, uint32_t from, uint32_t end, uint16_t crc) {
    // After the exclusive end comes a 0x00 and then the CRC, high byte first, so the check value
    // fills the same three bytes a sum does in the other procedures.
    Report c{0xC4, Unlock()[0], Unlock()[1], type};
    Append24(&c, end);
    c.insert(c.end(), {0x00, uint8_t(crc >> 8), uint8_t(crc)});
    f.Tp(c, 0, 1);
    EXPECT_TRUE(WaitWhileBusy(f));
    for (uint32_t addr = from; addr <= ((end - 1) | 0x1F); addr += 32) {
      Report d{0xC3};
      for (uint32_t i = 0; i < 32; ++i) d.push_back(im.bytes[addr + i]);
      f.Tp(d, 0, 1, -1, int(addr & 0xFFFF));
      // The ROM bootloader is polled after each packet instead of being given a fixed pause. The
      // ASSERT ends only this lambda.
      ASSERT_TRUE(WaitWhileBusy(f)) << std::hex << addr;
    }
    // Asks for the check over what was written. The answer is ready only when the busy state is
    // over, and its last two bytes hold the CRC, high byte first.
    f.Tp({0xC7}, 0, 1, -1, crc);
    EXPECT_TRUE(WaitWhileBusy(f));
    const Report sum = f.Read(0xC7, 4, 10);
    ASSERT_EQ(sum.size(), 4u);
    EXPECT_EQ(uint16_t(sum[2] << 8 | sum[3]), crc);
  };
  // All bytes of both regions are sent, but the check leaves two out: the first two of the data
  // flash and the last two of the application.
  region(0x01, im.dfStart, im.dfEnd, Kermit(im, im.dfStart + 2, im.dfEnd));
  region(0x00, 0, im.appEnd, Kermit(im, 0, im.appEnd - 2));
  FirmLiftToApplication(f);
  EXPECT_FALSE(f.Controller().InBootloader()) << int(f.Controller().Status());
  EXPECT_TRUE(f.FlashMatches(im, 0, im.appEnd));
  EXPECT_TRUE(f.FlashMatches(im, im.dfStart, im.dfEnd));
  EXPECT_EQ(f.i2cErrors_, 0);
}

TEST(Bootloader, FirmLiftRegionProcedureOnUsbAcrossTheReEnumeration) {
  Feeder f(ScenarioText("usb-region"));
  ASSERT_TRUE(f.Open());
  TestImage im = MakeImage();
  f.Write({0xF1, 0x01}, 1);
  f.Write({0xF2, 0x01}, 100);
  f.Tp({0xC4, Unlock()[0], Unlock()[1]}, 0, 50);
  f.Tp({0xC2}, 0, 10);
  EXPECT_TRUE(f.bus_.Enumerate().empty()) << "gone while it re-enumerates";
  f.Pause(1500);
  // The old handles belong to the device that went away, so it has to be opened again. The product
  // id tells the modes apart: 6 in the bootloader, 0x0101 in the application.
  ASSERT_TRUE(f.Open());
  EXPECT_EQ(f.Info().productId, 6);
  ASSERT_EQ(f.Read(0xC0, 1, 5).at(0), 0x55);
  f.Read(0x40, 4, 5);
  ASSERT_EQ(f.Read(0x61, 5, 5).size(), 5u);
  uint8_t running = f.Read(0xC7, 1, 5).at(0);
  auto region = [&](uint8_t type, uint32_t from, uint32_t end, uint32_t sum) {
    Report c{0xC4, Unlock()[0], Unlock()[1], type};
    Append24(&c, end);
    Append24(&c, sum);
    f.Tp(c, 0, 5);
    for (uint32_t addr = from; addr <= ((end - 1) | 0x1F); addr += 32) {
      Report d{0xC3};
      for (uint32_t i = 0; i < 32; ++i) {
        d.push_back(im.bytes[addr + i]);
        running = uint8_t(running + im.bytes[addr + i]);
      }
      // The waits are far shorter than behind the bridge, 5 ms at a page start and 1 ms otherwise.
      // The zero count of refused writes further down shows that they are enough.
      f.Tp(d, 0, addr % 512 == 0 ? 5 : 1);
      if (addr % 512 == 0) {
        EXPECT_EQ(f.Read(0xC7, 1, 1).at(0), running);
      }
    }
  };
  region(0x01, im.dfStart, im.dfEnd, im.DfSum());
  auto [end, sum] = FirmLiftPad(&im);
  region(0x00, 0, end, sum);
  f.Tp({0xC4, Unlock()[0], Unlock()[1]}, 0, 50);
  f.Tp({0xC1}, 0, 10);
  // Checked before the device re-enumerates, so the count covers just the programming and the
  // switch.
  EXPECT_EQ(f.refusedWrites_, 0);
  f.Pause(1600);
  ASSERT_TRUE(f.Open());
  EXPECT_EQ(f.Info().productId, 0x0101);
  EXPECT_EQ(f.Read(0xC0, 1, 5).at(0), 0x5A);
  EXPECT_TRUE(f.FlashMatches(im, 0, end));
  EXPECT_TRUE(f.FlashMatches(im, im.dfStart, im.dfEnd));
}

// On USB the bus itself refuses a report while the bootloader works: the dump counts it.
TEST(Bootloader, AUsbReportRefusedWhileBusyIsCounted) {
  Feeder f(ScenarioText("usb-region"));
  ASSERT_TRUE(f.Open());
  TestImage im = MakeImage();
  f.Tp({0xC4, Unlock()[0], Unlock()[1]}, 0, 50);
  f.Tp({0xC2}, 0, 1600);
  ASSERT_TRUE(f.Open());
  Report c{0xC4, Unlock()[0], Unlock()[1], 0x01};
  Append24(&c, im.dfEnd);
  Append24(&c, im.DfSum());
  f.Tp(c, 0, 5);
  Report d{0xC3};
  // One command byte and 32 data bytes; their content does not matter, as only the timing is
  // tested.
  d.resize(33, 0x11);
  EXPECT_TRUE(f.Tp(d, 0, 0));   // erases its page, then programs
  EXPECT_FALSE(f.Tp(d, 0, 0));  // still busy: refused
  EXPECT_EQ(f.refusedWrites_, 1);
  EXPECT_EQ(f.Controller().Counters().nacksWhileBusy, 1u);
}

TEST(Bootloader, FirmLiftLegacyUsbProcedureThroughTheLegacyInterface) {
  Feeder f(ScenarioText("usb-legacy"));
  ASSERT_TRUE(f.Open());
  const TestImage im = MakeImage(0x1234, 0);
  // This report, rather than the 0xC4 and 0xC2 pair, sends the device to its legacy bootloader. It
  // returns under another usage page and must be opened anew.
  f.Write({0xA5, 0xF1}, 10);
  f.Pause(1500);
  ASSERT_TRUE(f.Open());
  EXPECT_EQ(f.Info().usagePage, kLegacyBootloaderUsagePage);
  f.Write({0xA5, 0xF1, 0x00, 0x00}, 5, -1, -1, /*raw=*/true);
  // Going to appEnd + 64 adds exactly one packet after the image. For 0x1234 the last image packet
  // is at 0x1200, and the one at 0x1240 holds 32 bytes of 0xFF and 32 of 0x00.
  for (uint32_t addr = 0; addr < im.appEnd + 64; addr += 64) {
    Report d;
    for (uint32_t i = 0; i < 64; ++i)
      d.push_back(addr >= im.appEnd ? (i < 32 ? 0xFF : 0x00) : im.bytes[addr + i]);
    f.Write(d, addr % 512 == 0 ? 5 : 1, -1, -1, true);
  }
  // Too soon after a page start: refused while the page is erased.
  f.Write({0xAA, 0x55, 0xA5, 0xF1}, 10, -1, -1, true);
  EXPECT_EQ(f.refusedWrites_, 0);
  f.Pause(1500);
  ASSERT_TRUE(f.Open());
  EXPECT_EQ(f.Info().productId, 0x0101);
  EXPECT_FALSE(f.Controller().InBootloader());
  EXPECT_TRUE(f.FlashMatches(im, 0, im.appEnd));
}

// ---- Re-enumeration and the bridge's firmware ----------------------------------------

TEST(ReEnumeration, ModeSwitchesAreSeenByEveryHandleAndKeepThePlace) {
  Feeder f(ScenarioText("usb-two"));
  // The second of two devices is opened, so a mix-up of places in the list would be seen when it
  // comes back.
  ASSERT_TRUE(f.Open(1));
  // A further reader on the same path: the disconnection must reach it as well as the feeder's own
  // handles.
  auto extra = f.bus_.Open(f.Info().path, HidAccess::Read);
  f.Tp({0xC4, Unlock()[0], Unlock()[1]}, 0, 50);
  EXPECT_TRUE(f.Tp({0xC2}, 0, 5));
  Report buf(65);
  size_t got = 0;
  EXPECT_EQ(extra->Read(buf, 0, &got), HidReadStatus::Disconnected);
  EXPECT_EQ(f.read_->Read(buf, 0, &got), HidReadStatus::Disconnected);
  EXPECT_FALSE(f.write_->Write(Report(65, 3)));
  // The other controller stays listed throughout; only the one that switched is gone.
  EXPECT_EQ(f.bus_.Enumerate().size(), 1u);
  f.Pause(1500);
  auto list = f.bus_.Enumerate();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].productId, 0x0101);
  EXPECT_EQ(list[1].productId, 6) << "the bootloader comes back at the same place";
  // A ROM controller comes back as 0xFF50.
  Feeder rom(ScenarioText("usb-rom"));
  ASSERT_TRUE(rom.Open());
  rom.Tp({0xC4, Unlock()[0], Unlock()[1]}, 0, 50);
  rom.Tp({0xC2}, 0, 1600);
  ASSERT_TRUE(rom.Open());
  EXPECT_EQ(rom.Info().productId, 0xFF50);
}

TEST(ReEnumeration, ABridgeFirmwareChangeComesBackWithTheNewVersion) {
  Feeder f(ScenarioText("bridge-fw-1.6.0"));
  ASSERT_TRUE(f.Open());
  auto version = [&] {
    // Old answers are dropped first; otherwise the second call could find the version reported
    // before the change.
    f.answers_.clear();
    f.Write({0xA2, 0x02}, 10);
    for (const Report& a : f.answers_)
      if (a[1] == 0xA2 && a[2] == 0x02) return Report(a.begin() + 4, a.begin() + 8);
    return Report{};
  };
  EXPECT_EQ(version(), (Report{1, 6, 0, 0}));
  // The four bytes after 0xF5 are the new version, 1.6.1.0. The bridge leaves the bus at once, so
  // the second version query needs a fresh Open.
  f.Write({0xA1, 0xF5, 1, 6, 1, 0}, 10);
  EXPECT_TRUE(f.bus_.Enumerate().empty());
  f.Pause(2000);
  ASSERT_TRUE(f.Open());
  EXPECT_EQ(version(), (Report{1, 6, 1, 0}));
  // The controller behind it is the same one.
  f.Write({0xA1, 0x01, 0x82, 0x09}, 10);
  EXPECT_EQ(f.Read(0x42, 3, 10), (Report{1, 5, 0}));
}

// ---- Fault hooks --------------------------------------------------------------------------

TEST(Faults, PowerLossMidImageKeepsWrittenPagesAndBootsIntoTheBootloader) {
  Feeder f(ScenarioText("bridge-region") +
           "\n[fault:power]\nkind = power_loss\ndevice = tp\nafter_packets = 40\noff_ms = 300\n");
  ASSERT_TRUE(f.Open());
  const TestImage im = MakeImage();
  BridgeSession(f);
  ASSERT_TRUE(BenchEnterBootloader(f, {}));
  BenchProgramRegions(f, im, {});
  EXPECT_GT(f.i2cErrors_, 0) << "nothing answers while the power is off";
  f.Pause(1000);
  // Data flash (5 packets) and 35 application packets went in: pages 0 and 1 are whole; the
  // page being programmed (packet 40, address 0x440) reads 0xFF.
  EXPECT_TRUE(f.FlashMatches(im, 0, 0x400));
  EXPECT_TRUE(f.FlashMatches(im, im.dfStart, im.dfEnd));
  // The packets at 0x400 and 0x420 had gone in before the power failed, yet the whole page must
  // read 0xFF: an unfinished page counts as lost.
  for (uint32_t a = 0x400; a < 0x600; ++a) ASSERT_EQ(f.Controller().Flash()[a], 0xFF) << std::hex << a;
  EXPECT_FALSE(f.Controller().ApplicationValid());
  EXPECT_EQ(f.Read(0xC0, 2, 20).at(0), 0x55) << "boots into the bootloader";
  // A second run finishes the job.
  f.i2cErrors_ = 0;
  BenchProgramRegions(f, im, {});
  EXPECT_EQ(BenchReturn(f, {}).at(0), 0x5A);
  EXPECT_EQ(f.i2cErrors_, 0);
  EXPECT_TRUE(f.FlashMatches(im, 0, im.appEnd));
}

TEST(Faults, ControllerFaultsShowOnTheDeviceSide) {
  const TestImage im = MakeImage(0x800, 0x40);
  {  // A byte changed on the wire: the application's sum fails, status 5, still a bootloader.
    Feeder f(ScenarioText("bridge-region") + "\n[fault:c]\nkind = corrupt\ndevice = tp\nafter_packets = 4\n");
    ASSERT_TRUE(f.Open());
    BridgeSession(f);
    ASSERT_TRUE(BenchEnterBootloader(f, {}));
    BenchProgramRegions(f, im, {});
    const Report mode = BenchReturn(f, {});
    EXPECT_EQ(mode.at(0), 0x55);
    // The mask removes the top bit, which FirmLift's procedure reads as the fast mode flag; the
    // other bits are the status.
    EXPECT_EQ(f.Read(0xC0, 2).at(1) & 0x7F, 5);
  }
  {  // Busy for ever: every transfer is refused.
    Feeder f(ScenarioText("bridge-region") + "\n[fault:b]\nkind = busy_forever\ndevice = tp\nat_ms = 1\n");
    ASSERT_TRUE(f.Open());
    BridgeSession(f);
    f.Pause(5);
    EXPECT_TRUE(f.Read(0x42, 3).empty());
    EXPECT_GT(f.i2cErrors_, 0);
  }
  {  // A ROM bootloader that stays busy answers its busy query with 'Q' for ever.
    // The waits of the session and the strapped switch add up to a little over 520 ms, so the
    // fault at 600 ms begins after the bootloader has been entered, during the pause below.
    Feeder f(ScenarioText("bridge-rom") + "\n[fault:b]\nkind = busy_forever\ndevice = tp\nat_ms = 600\n");
    ASSERT_TRUE(f.Open());
    FirmLiftBridgeSession(f);
    FirmLiftToBootloader(f, true);
    f.Pause(600);
    EXPECT_EQ(f.Read(0x80, 1, 10), (Report{0x51}));
    EXPECT_FALSE(WaitWhileBusy(f));
  }
  {  // NACK from the 3rd data packet on, for two transfers.
    Feeder f(ScenarioText("bridge-region") +
             "\n[fault:n]\nkind = nack_from_packet\ndevice = tp\npacket = 3\ncount = 2\n");
    ASSERT_TRUE(f.Open());
    BridgeSession(f);
    ASSERT_TRUE(BenchEnterBootloader(f, {}));
    // The data flash is 0x40 bytes long, which makes two packets. The count runs on across
    // regions, so the third packet is the application's first, at address 0.
    BenchRegion(f, im, {}, 0x01, im.dfStart, im.dfEnd - 1, im.DfSum(), 512);
    EXPECT_EQ(f.i2cErrors_, 0) << "two packets go in before the fault";
    BenchRegion(f, im, {}, 0x00, 0, im.appEnd - 1, im.AppSum(), 512);
    // Two refused; a program that went on regardless meets the erase its lost page start left
    // for the next packet.
    EXPECT_EQ(f.Controller().Counters().faultNacks, 2u);
    EXPECT_GE(f.i2cErrors_, 2);
    EXPECT_EQ(f.firstErrorStep_, 0x00) << "the application's first packet is the 3rd";
  }
}

TEST(Faults, FastModeCompletionAcknowledgementsAndTheirLoss) {
  std::string text = ScenarioText("bridge-region");
  text.replace(text.find("protocol = 1.5.0"), 16, "protocol = 1.6.0");
  Feeder f(text + "\n[fault:m]\nkind = missing_completion\ndevice = main\nat_ms = 0\ncount = 1\n");
  ASSERT_TRUE(f.Open());
  FirmLiftBridgeSession(f);
  FirmLiftToBootloader(f);
  f.Write({0xF3, 0x01}, 10);
  // Returns the kind byte of each answer so far and empties the list, so each call covers only
  // what came since the last one.
  auto kinds = [&] {
    std::vector<uint8_t> k;
    for (const Report& a : f.answers_) k.push_back(a[1]);
    f.answers_.clear();
    return k;
  };
  // Throws away the answers of the session and of switching to fast mode; the checks below are for
  // the region alone.
  kinds();
  // 0x80 is type 0, the application, with the fast bit. The declared end 0x40 leaves room for two
  // packets.
  Report declare{0xC4, Unlock()[0], Unlock()[1], 0x80};
  Append24(&declare, 0x40);
  Append24(&declare, 0);
  f.Tp(declare, 0, 5);
  // The single lost completion is used up by the declaration, so both packets after it must be
  // acknowledged again.
  EXPECT_EQ(kinds(), (std::vector<uint8_t>{})) << "the completion is missing";
  // A packet at a page start and one more right after it: the bridge holds the second while
  // the page is erased; each is acknowledged when it is done; nothing is refused.
  f.Tp(Report(33, 0x00), 0, 5);
  f.Tp(Report(33, 0x00), 0, 60);
  EXPECT_EQ(kinds(), (std::vector<uint8_t>{0xAD, 0xAD}));
  EXPECT_EQ(f.Controller().Counters().nacksWhileBusy, 0u);
}

TEST(Faults, UnplugWithReplugComesBackAtTheSamePlace) {
  Feeder f(ScenarioText("bridge-region") +
           "\n[fault:u]\nkind = unplug\ndevice = main\nat_ms = 100\nreplug_ms = 300\n");
  ASSERT_TRUE(f.Open());
  // The device is away from 100 to 400 ms. This pause ends inside the gap, and the 300 ms below
  // brings the time to 450 ms, after the replug.
  f.Pause(150);
  Report buf(65);
  size_t got = 0;
  EXPECT_EQ(f.read_->Read(buf, 0, &got), HidReadStatus::Disconnected);
  EXPECT_TRUE(f.bus_.Enumerate().empty());
  f.Pause(300);
  ASSERT_TRUE(f.Open());
  f.Write({0xA1, 0x01, 0x82, 0x09}, 10);
  EXPECT_EQ(f.Read(0x42, 3, 10), (Report{1, 5, 0}));
}

// ---- The in-process backend and the I2C adapter --------------------------------------

TEST(ScenarioBackend, RunsOnVirtualTimeReachesTheAdapterAndDumps) {
  const auto dir = std::filesystem::temp_directory_path() / ("sim-dump-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ::setenv("TAVRIN_SIM_DUMP", dir.c_str(), 1);
  {
    // The dump folder must be in the environment while the scenario is made. It can be cleared
    // right after, and the files still appear when the bus is destroyed at the end of the block.
    auto choice = ScenarioBus::Make("i2c-adapter");
    ::unsetenv("TAVRIN_SIM_DUMP");
    ASSERT_TRUE(choice.bus) << choice.error;
    ASSERT_TRUE(choice.bus->Clock()->IsVirtual());
    EXPECT_TRUE(choice.bus->Enumerate().empty());
    std::string error;
    // The adapter is found through the live scenario, not handed over by the bus, so the same call
    // must fail once the block has ended.
    auto adapter = ChooseI2cAdapter(&error);
    ASSERT_TRUE(adapter) << error;
    std::array<uint8_t, 3> protocol{};
    const uint8_t ask[] = {0x42};
    ASSERT_TRUE(adapter->Transfer(0x41, ask, protocol));
    EXPECT_EQ(protocol, (std::array<uint8_t, 3>{1, 5, 0}));
    // Only the address differs from the transfer above, so the refusal comes from the empty
    // address and not from the request.
    EXPECT_FALSE(adapter->Transfer(0x42, ask, protocol)) << "nobody at 0x42";
  }
  std::string error;
  EXPECT_FALSE(ChooseI2cAdapter(&error)) << "gone with its scenario";
  EXPECT_EQ(std::filesystem::file_size(dir / "tp.flash.bin"), kFlashSize);
  EXPECT_NE(ReadWholeFile(dir / "tp.ini").value_or("").find("mode=ap"), std::string::npos);
  std::filesystem::remove_all(dir);
  // A Linux adapter is only a character device.
  EXPECT_FALSE(OpenLinuxI2cAdapter("/etc/hostname", &error));
  EXPECT_NE(error.find("not an I2C adapter"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::sim
