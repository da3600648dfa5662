// How close FirmLift's paused procedures come to their mandated pauses: programming time on
// virtual time divided by the sum of the pauses the procedure must take, for a 60 KiB
// application and 256 bytes of data flash; and the wall time of each run on the in-process
// simulator.

#include <chrono>
#include <cstdio>
#include <functional>

#include "firmlift/ice.h"
#include "firmlift/procedures.h"
#include "firmlift/search.h"
#include "platform/clock/event_loop.h"
#include "platform/fs/atomic_file.h"
#include "platform/hid/maker_ids.h"
#include "sim/scenario.h"

using namespace tavrin;
using namespace tavrin::firmlift;

namespace {

// Builds the image in memory as the HEX reader would leave it: 3,840 records for the application
// at 0 to 0xEFFF and 16 for the data flash at 0x1E000. The two multipliers give the areas
// different byte patterns, each wrapping at 256. Every record's sum covers its 16 data bytes
// alone, so any later change to a byte needs that sum counted again.
hex::FirmLiftImage Image() {
  hex::FirmLiftImage im;
  auto add = [&](uint32_t from, uint32_t to, uint8_t mul) {
    for (uint32_t a = from; a < to; a += 16) {
      hex::FirmLiftRecord r{16, a, 0, 0};
      for (uint32_t i = 0; i < 16; ++i) {
        im.data[a + i] = uint8_t((a + i) * mul + 7);
        r.sum += im.data[a + i];
      }
      im.records.push_back(r);
    }
  };
  add(0, 0xF000, 13);
  add(0x1E000, 0x1E100, 3);
  im.lowest = 0;
  im.end = 0x1E100;
  im.dataFlashStart = 0x1E000;
  return im;
}

// One row of the table: the procedure to run, and a formula for the pauses it owes. The usb flag
// also decides how the device is brought into its bootloader and whether it is searched for again
// afterwards.
struct Run {
  const char* name;
  const char* scenario;
  bool usb;
  std::function<bool(Transport&, const hex::FirmLiftImage&, UpgradeSink&)> program;
  std::function<int64_t(const hex::FirmLiftImage&)> mandated;
};

// Adds up the pause after each packet; last is inclusive, and a packet that starts a page costs
// pageWait. Packets(0, 0xF01F, 32, 50, 6) walks 1,921 addresses up to 0xF000, of which 121 are
// multiples of 512, giving 121 × 50 + 1,800 × 6 = 16,850 ms.
int64_t Packets(uint32_t from, uint32_t last, uint32_t step, int pageWait, int otherWait, uint32_t page = 512) {
  int64_t sum = 0;
  for (uint32_t a = from; a <= last; a += step) sum += a % page == 0 ? pageWait : otherWait;
  return sum;
}

}  // namespace

int main() {
  const hex::FirmLiftImage image = Image();
  // Gives 0xF03F, so the region formulas count 1,922 packets for the application, the last at
  // 0xF020.
  const uint32_t appPadded = (0xF000 | 0x1F) + 32;
  Run runs[] = {
      {"legacy USB", "usb-legacy", true, ProgramLegacyUsb,
       [](const hex::FirmLiftImage& im) { return 5 + Packets(0, im.end + 63, 64, 5, 1); }},
      {"legacy bridge", "bridge-legacy", false, ProgramLegacyBridge,
       [](const hex::FirmLiftImage&) { return 50 + Packets(0, 0xF000 + 31, 32, 50, 6) + 50 + 500; }},
      {"regions behind the bridge", "bridge-region", false, ProgramRegionsBridge,
       [&](const hex::FirmLiftImage&) {
         // The data flash comes first: nine packets from 0x1E000 to 0x1E100, one on a page start,
         // make 50 + 8 × 6 = 98 ms. The application adds 16,856 ms and the fixed pauses 650 ms,
         // 17,604 ms in all.
         return 50 + Packets(0x1E000, 0x1E100 | 0x1F, 32, 50, 6) + 50 + Packets(0, appPadded | 0x1F, 32, 50, 6) +
                50 + 500;
       }},
      {"regions on USB", "usb-region", true, ProgramRegionsUsb,
       [&](const hex::FirmLiftImage&) {
         // The same packets with the USB pauses: 13 ms for the data flash, 2,406 ms for the
         // application and 560 ms of fixed pauses, 2,979 ms in all.
         return 5 + Packets(0x1E000, 0x1E100 | 0x1F, 32, 5, 1) + 5 + Packets(0, appPadded | 0x1F, 32, 5, 1) + 50 +
                500;
       }},
  };
  std::printf("%-28s %10s %10s %7s %9s\n", "procedure", "virtual ms", "mandated", "ratio", "wall ms");
  for (auto& r : runs) {
    // Loop, bus and context are new for each run, so no virtual time or device state carries over
    // from the previous procedure.
    VirtualEventLoop loop;
    sim::SimBus bus(loop.Clock());
    std::string error;
    auto path = sim::ResolveScenario(r.scenario);
    auto text = ReadWholeFile(*path);
    auto scenario = sim::LoadScenario(bus, *text, &error);
    UpgradeContext ctx(bus, loop, {});
    SearchDevices(ctx);
    // at(0) throws when the search found nothing, which ends the bench instead of timing an empty
    // entry.
    DeviceEntry e = ctx.entries.at(0);
    {
      // The block ends this transport's life before the device is searched for again and a second
      // transport is opened for programming.
      Transport t(ctx, e);
      if (r.usb) {
        // The std::string makes this a comparison of text; two const char pointers would compare
        // addresses.
        if (r.scenario == std::string("usb-legacy")) SwitchToBootloaderLegacyUsb(t);
        else SwitchToBootloaderUsb(t);
      } else {
        SwitchToBootloaderBridge(t, &e);
      }
    }
    if (r.usb) {
      // The entry found before the switch is replaced on USB by the one a new search finds after 2
      // s of virtual time. Behind the bridge, e is kept as the switch left it.
      loop.PumpWait(2000);
      SearchDevices(ctx);
      e = ctx.entries.at(0);
    }
    Transport t(ctx, e);
    NullSink sink;
    // Both clocks start here, so the search and the switch to the bootloader are in neither
    // figure.
    const auto wall0 = std::chrono::steady_clock::now();
    const int64_t v0 = loop.MillisecondClock();
    const bool ok = r.program(t, image, sink);
    const int64_t virtualMs = loop.MillisecondClock() - v0;
    const auto wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    const int64_t mandated = r.mandated(image);
    std::printf("%-28s %10lld %10lld %7.3f %9.1f%s\n", r.name, (long long)virtualMs, (long long)mandated,
                double(virtualMs) / double(mandated), wallMs, ok ? "" : "  FAILED");
  }
  // ICE mode: the run against the pauses and polls it asked for (every pause FirmLift takes,
  // the 1 ms between polls included).
  struct IceRun {
    const char* name;
    const char* scenario;
    // appEnd is exclusive: 0x7800 makes 1,920 records of 16 bytes.
    uint32_t appEnd, dfStart, dfBytes;
    uint16_t type;
  } iceRuns[] = {{"ICE TVRA1, 30 KiB", "bridge-ice-a1", 0x7800, 0x7D00, 0x80, 0},
                 {"ICE TVRB1, 52 KiB", "bridge-ice-b1", 0xCF00, 0xD000, 0x100, kChipTvrB1}};
  for (const IceRun& r : iceRuns) {
    VirtualEventLoop loop;
    sim::SimBus bus(loop.Clock());
    std::string error;
    auto scenario = sim::LoadScenario(bus, *ReadWholeFile(*sim::ResolveScenario(r.scenario)), &error);
    hex::FirmLiftImage im;
    auto add = [&](uint32_t from, uint32_t to) {
      for (uint32_t a = from; a < to; a += 16) {
        hex::FirmLiftRecord rec{16, a, 0, 0};
        for (uint32_t i = 0; i < 16; ++i) rec.sum += im.data[a + i] = uint8_t((a + i) * 13 + 7);
        im.records.push_back(rec);
      }
    };
    add(0, r.appEnd);
    add(r.dfStart, r.dfStart + r.dfBytes);
    // A nonzero type is stored low byte first at 0x106, over the pattern add() wrote there. That
    // leaves the sum of the record at 0x100 out of date, hence the recount below.
    if (r.type) {
      im.addressTag = 0x100;
      im.addressTagSet = true;
      im.data[0x106] = uint8_t(r.type);
      im.data[0x107] = uint8_t(r.type >> 8);
      im.records.front().sum = 0;
      for (uint32_t i = 0; i < 16; ++i) im.records.front().sum += im.data[i];
      for (auto& rec : im.records) {
        if (rec.address == 0x100) {
          rec.sum = 0;
          for (uint32_t i = 0; i < 16; ++i) rec.sum += im.data[0x100 + i];
        }
      }
    }
    im.lowest = 0;
    im.end = r.dfStart + r.dfBytes;
    UpgradeContext ctx(bus, loop, {});
    SearchDevices(ctx);
    Transport t(ctx, ctx.entries.at(0));
    NullSink sink;
    const auto wall0 = std::chrono::steady_clock::now();
    // Both counters are read before the run, so pauses taken during the search drop out of the
    // difference.
    const int64_t v0 = loop.MillisecondClock(), d0 = ctx.delayedMs;
    const int result = ProgramIce(t, im, sink);
    const int64_t virtualMs = loop.MillisecondClock() - v0, mandated = ctx.delayedMs - d0;
    const auto wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    std::printf("%-28s %10lld %10lld %7.3f %9.1f%s\n", r.name, (long long)virtualMs, (long long)mandated,
                double(virtualMs) / double(mandated), wallMs, result == kIceSuccess ? "" : "  FAILED");
  }
  return 0;
}
