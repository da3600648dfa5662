/*
 * Takes a touch controller through a firmware upgrade over a Transport: it switches between
 * application and bootloader, sends the image in packets and moves the 64-byte production record.
 * The region and ROM procedures read the controller's data-flash boundary, split the image's
 * records there with RegionsOf, then declare each region, data flash before application, and
 * stream it in 32-byte packets. The legacy ones send a single stretch without declaring it. What
 * was sent is checked against the bootloader by an 8-bit running checksum or a CRC-16, depending
 * on the procedure. All but the legacy USB procedure end by switching back to the application.
 */
#include "firmlift/procedures.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "platform/hid/maker_ids.h"

namespace tavrin::firmlift {

namespace {

constexpr uint32_t kImageSize = hex::FirmLiftImage::kSize;
constexpr int kBusyPolls = 10;
constexpr int kRecordBusyPolls = 200;
constexpr int kModeReadSettleMs = 10;  // the bridge procedure's mode read: write, 10 ms, read

// Reads never leave the 128 KiB image: beyond it the image holds zeros.
uint8_t ImageByte(const hex::FirmLiftImage& image, uint32_t a) { return a < kImageSize ? image.data[a] : 0x00; }

// Callers append their parameters behind these three bytes, so code first and unlock pair second
// is the fixed start of each such command.
Bytes WithUnlock(uint8_t code) { return {code, kBootloaderUnlock[0], kBootloaderUnlock[1]}; }

// Big-endian, low 24 bits only: 0x01FA00 becomes 01 FA 00. Addresses in the 128 KiB image fit; a
// larger value loses its top byte.
void Append24(Bytes* b, uint32_t v) {
  b->push_back(uint8_t(v >> 16));
  b->push_back(uint8_t(v >> 8));
  b->push_back(uint8_t(v));
}

// There is no length check, so at + 2 must lie inside b. Kernel bytes 2 to 4 of 00 F4 00 give
// 0xF400.
uint32_t Be24(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 16 | uint32_t(b[at + 1]) << 8 | b[at + 2];
}

// Progress for packets whose address is divisible by 5.
void Progress(UpgradeSink& sink, uint32_t address, int64_t done, int64_t total) {
  // With 32-byte packets from address 0 this lets 0, 160, 320 and so on through. The total check
  // also keeps the division below from dividing by zero.
  if (address % 5 != 0 || total <= 0) return;
  // Padding and trailer packets can carry done past total, hence the clamp.
  sink.Progress(int(std::clamp<int64_t>(done * 100 / total, 0, 100)));
}

// Reports the end and supplies the return value in one step, so a procedure that leaves through
// Fail or Succeed calls Finished once.
bool Fail(UpgradeSink& sink) {
  sink.Finished(false);
  return false;
}

bool Succeed(UpgradeSink& sink) {
  sink.Finished(true);
  return true;
}

// The ROM bootloader's busy state: asked every 10 ms while it answers 'Q', at most 10 times.
bool WaitWhileBusy(Transport& t) {
  // No answer or an empty one counts as busy too. After 10 polls, with 100 ms of pauses, the
  // result is false and ProgramRom gives up.
  for (int i = 0; i < kBusyPolls; ++i) {
    auto a = t.Query(0x80, 1, false, 1);
    if (a && !a->empty() && (*a)[0] != 'Q') return true;
    t.Context().PumpDelay(10);
  }
  return false;
}

// The same poll with a longer limit for the production record: 200 polls, so 2 s of pauses before
// it gives up.
bool WaitWhileRecordBusy(Transport& t) {
  for (int i = 0; i < kRecordBusyPolls; ++i) {
    auto a = t.Query(0x80, 1, false, 1);
    if (a && !a->empty() && (*a)[0] != 'Q') return true;
    t.Context().PumpDelay(10);
  }
  return false;
}

// Insists on 5 bytes because the callers read bytes 2 to 4 as the data-flash start without a check
// of their own.
std::optional<Bytes> KernelWithDataFlash(Transport& t) {
  auto k = t.Query(0x61, 5);
  if (!k || k->size() < 5) return std::nullopt;
  return k;
}

}  // namespace

std::string ChecksumNotMatch(unsigned running, unsigned bootloader) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Checksum is Not Match %X != %X", running, bootloader);
  return buf;
}

// A record belongs wholly to the side its start address is on; one that begins below the boundary
// and runs past it counts as application. Starts begin at the image size and ends at 0, so a side
// without records stays empty for HasApplication and HasDataFlash. Two 16-byte records at 0x1000
// and 0x1010 give lowest 0x1000 and appEnd 0x1020.
Regions RegionsOf(const hex::FirmLiftImage& image, uint32_t boundary) {
  Regions r;
  for (const auto& rec : image.records) {
    if (rec.type != 0x00 || rec.count == 0) continue;
    const uint32_t end = rec.address + rec.count;
    if (rec.address < boundary) {
      r.lowest = std::min(r.lowest, rec.address);
      r.appEnd = std::max(r.appEnd, end);
      r.appSum += rec.sum;
    } else {
      r.dataFlashStart = std::min(r.dataFlashStart, rec.address);
      r.dataFlashEnd = std::max(r.dataFlashEnd, end);
      r.dataFlashSum += rec.sum;
    }
  }
  return r;
}

uint16_t Crc16(const hex::FirmLiftImage& image, uint32_t from, uint32_t to) {
  // 32-bit addresses: regions above 64 KiB are walked whole.
  uint16_t crc = 0;
  // An empty range returns 0. A single byte 0x01 gives 0x1189: the bits leave from the low end,
  // and the polynomial is mixed in whenever a 1 drops out.
  for (uint32_t a = from; a < to; ++a) {
    crc ^= ImageByte(image, a);
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
  }
  return crc;
}

// True means that both writes went out, not that the mode changed. The bridge switch asks for the
// mode afterwards, and the USB run searches for the device again.
bool SwitchToBootloaderUsb(Transport& t) {
  if (!t.Write(WithUnlock(0xC4))) return false;
  t.Context().PumpDelay(50);
  return t.Write({0xC2});
}

bool SwitchToBootloaderLegacyUsb(Transport& t) { return t.Send({0xA5, 0xF1}); }

// Same unlock and pause as the bootloader switch, with 0xC1 in place of 0xC2. The procedures wait
// another 500 ms after it before they report success.
bool SwitchToApplication(Transport& t) {
  if (!t.Write(WithUnlock(0xC4))) return false;
  t.Context().PumpDelay(50);
  return t.Write({0xC1});
}

// entry->kernel must be filled in before the call, since its second byte picks the sequence.
// Success takes two answers: mode 'U', then a reply to the protocol query. If only that last query
// fails, the result is false although the entry is already marked as a bootloader.
bool SwitchToBootloaderBridge(Transport& t, DeviceEntry* entry) {
  bool inBootloader = false;
  for (int attempt = 0; attempt < 4 && !inBootloader; ++attempt) {
    if (entry->kernel[1] == 0x25) {
      // For this kernel byte the switch is wrapped in two bridge commands that differ in their
      // last byte. The second is sent even when the switch could not be written.
      t.Send({0xA1, 0x0A, 0xFB});
      SwitchToBootloaderUsb(t);
      t.Context().PumpDelay(10);
      t.Send({0xA1, 0x0A, 0xFF});
    } else {
      SwitchToBootloaderUsb(t);
    }
    t.Context().PumpDelay(100);
    auto mode = t.Query(0xC0, 1);
    inBootloader = mode && !mode->empty() && (*mode)[0] == 'U';
  }
  if (!inBootloader) return false;
  entry->kind = kBridgeBootloader;
  entry->mode = 'U';
  return t.Query(0x42, 3).has_value();
}

// Sends the erase and does not wait for it, so callers pause themselves: the USB run waits 1 s and
// searches, the bridge run waits 100 ms.
bool EraseDataFlash(Transport& t) {
  if (!t.Write(WithUnlock(0xC4))) return false;
  t.Context().PumpDelay(5);
  return t.Write({0x63, 0x02});
}

// Sends raw 64-byte packets without a command byte between an opening and a closing marker.
// Nothing is read back, so success means only that each packet was sent.
bool ProgramLegacyUsb(Transport& t, const hex::FirmLiftImage& image, UpgradeSink& sink) {
  const uint32_t lowest = image.lowest, end = image.end;
  if (end <= lowest) return Fail(sink);
  if (!t.SendRaw({0xA5, 0xF1, 0x00, 0x00})) return Fail(sink);
  t.Context().PumpDelay(5);
  // The bound end + 64 adds one trailer packet after the data. With lowest 0 and end 0x100, the
  // packets at 0 to 0xC0 carry the image and the one at 0x100 is the trailer.
  for (uint32_t address = lowest; address < end + 64; address += 64) {
    Bytes d;
    for (uint32_t i = 0; i < 64; ++i)
      d.push_back(address >= end ? (i < 32 ? 0xFF : 0x00) : ImageByte(image, address + i));
    if (!t.SendRaw(d)) return Fail(sink);
    t.Context().PumpDelay(address % 512 == 0 ? 5 : 1);
    Progress(sink, address, int64_t(address) - lowest, int64_t(end) - lowest);
  }
  if (!t.SendRaw({0xAA, 0x55, 0xA5, 0xF1})) return Fail(sink);
  return Succeed(sink);
}

bool ProgramLegacyBridge(Transport& t, const hex::FirmLiftImage& image, UpgradeSink& sink) {
  auto mode = t.Query(0xC0, 1);
  if (!mode || mode->empty() || (*mode)[0] != 'U') return Fail(sink);
  auto kernel = KernelWithDataFlash(t);
  if (!kernel) return Fail(sink);
  const Regions r = RegionsOf(image, Be24(*kernel, 2));
  // Data-flash records are left out by this procedure, so an image that holds nothing else fails
  // here, before the unlock is sent.
  if (!r.HasApplication()) return Fail(sink);
  // Only the application: padded with 0xFF to a whole 32 bytes and one packet more.
  const uint32_t padded = ((r.appEnd + 31) & ~31u) + 32;
  // From appEnd on, the fill hides whatever the image holds there, such as data flash. With appEnd
  // 0x1001, padded is 0x1040: the packet at 0x1000 gets 31 fill bytes and the one at 0x1020 is all
  // fill.
  auto byteAt = [&](uint32_t a) { return a >= r.appEnd ? uint8_t(0xFF) : ImageByte(image, a); };
  if (!t.Write(WithUnlock(0xC4))) return Fail(sink);
  t.Context().PumpDelay(50);
  t.TakeI2cErrors();
  int64_t done = 0;
  for (uint32_t address = r.lowest; address < padded; address += 32) {
    Bytes d{0xC3};
    for (uint32_t i = 0; i < 32; ++i) d.push_back(byteAt(address + i));
    if (!t.Write(d)) return Fail(sink);
    t.Context().PumpDelay(address % 512 == 0 ? 50 : 6);
    // The bridge's I2C error reports between packets mean the controller missed one.
    if (t.TakeI2cErrors() > 0) return Fail(sink);
    // 32 bytes times 100, so the division below yields a percentage and the total passed is 100.
    // Ten packets of a 6400-byte application give 32000 / 6400 = 5.
    done += 3200;
    Progress(sink, address, done / std::max<uint32_t>(1, r.appEnd - r.lowest), 100);
  }
  // Errors that came back after the last packet count too: whatever has arrived is looked at,
  // nothing is sent for it.
  t.DrainArrived();
  if (t.TakeI2cErrors() > 0) return Fail(sink);
  if (!SwitchToApplication(t)) return Fail(sink);
  t.Context().PumpDelay(500);
  return Succeed(sink);
}

namespace {

// The region procedures' shared packet loop: 32-byte packets from `from` to (end OR 0x1F),
// each byte added to the running checksum; `after` runs after each packet.
bool SendRegion(Transport& t, uint32_t from, uint32_t end, const std::function<uint8_t(uint32_t)>& byteAt,
                uint8_t* running, UpgradeSink& sink, int64_t* done, int64_t total,
                const std::function<bool(uint32_t address)>& after) {
  // end is exclusive, yet packets run up to end | 0x1F, so an end on a 32-byte limit brings one
  // more packet. From 0xF000 with end 0xF020, last is 0xF03F and packets go out at 0xF000 and
  // 0xF020: 64 bytes, as in the callers' total.
  const uint32_t last = end | 0x1F;
  for (uint32_t address = from; address <= last; address += 32) {
    Bytes d{0xC3};
    for (uint32_t i = 0; i < 32; ++i) {
      // The sum wraps modulo 256 and takes in the packet before it is written, so `after` compares
      // a value that already includes it.
      const uint8_t b = byteAt(address + i);
      d.push_back(b);
      *running = uint8_t(*running + b);
    }
    if (!t.Write(d)) return false;
    *done += 32;
    Progress(sink, address, *done, total);
    if (!after(address)) return false;
  }
  return true;
}

}  // namespace

// The top bit of the second mode byte offers fast mode, which replaces the pauses and checksum
// queries by one answer per packet. The lambdas share fast and fellBack by reference, so a
// fallback during the data flash also governs the application.
bool ProgramRegionsBridge(Transport& t, const hex::FirmLiftImage& image, UpgradeSink& sink) {
  std::optional<Bytes> mode;
  for (int i = 0; i < 4 && !mode; ++i) mode = t.Query(0xC0, 2, false, 1, kModeReadSettleMs);
  if (!mode || mode->size() < 2 || (*mode)[0] != 'U') return Fail(sink);
  bool fast = ((*mode)[1] & 0x80) != 0;
  auto kernel = KernelWithDataFlash(t);
  if (!kernel) return Fail(sink);
  auto seed = t.Query(0xC7, 1);
  if (!seed || seed->empty()) return Fail(sink);
  // The running sum continues from the bootloader's current value; starting at 0 would break the
  // comparison whenever the bootloader reports something else.
  uint8_t running = (*seed)[0];
  const uint32_t page = (*kernel)[0] == 3 ? 512 : 256;
  const Regions r = RegionsOf(image, Be24(*kernel, 2));
  if (fast) t.Send({0xF3, 0x01});
  sink.Line(kStartProgramming);
  bool fellBack = false;

  // appPadded bounds the 0xFF fill: appEnd 0x1000 gives 0x101F + 32 = 0x103F, so 63 fill bytes,
  // and the declared sum grows by 0xFF for each.
  const uint32_t appPadded = (r.appEnd | 0x1F) + 32;
  const uint32_t appSum = r.appSum + 0xFF * (appPadded - r.appEnd);
  const int64_t total = (r.HasDataFlash() ? (int64_t(r.dataFlashEnd | 0x1F) + 1 - r.dataFlashStart) : 0) +
                        (r.HasApplication() ? (int64_t(appPadded | 0x1F) + 1 - r.lowest) : 0);
  int64_t done = 0;

  // Announces a region with the unlock, its type (1 data flash, 0 application, plus 0x80 in fast
  // mode), its end and its sum. Data flash ending at 0xF800 in fast mode goes out as 81 00 F8 00
  // followed by the sum. Only a failed write returns false; a fast mode that does not start lets
  // the run go on with pauses.
  auto declare = [&](uint8_t type, uint32_t end, uint32_t sum, bool dataFlash) -> bool {
    Bytes c = WithUnlock(0xC4);
    c.push_back(uint8_t(type | (fast ? 0x80 : 0x00)));
    Append24(&c, end);
    Append24(&c, sum);
    if (!t.Write(c)) return false;
    if (!fast) {
      t.Context().PumpDelay(50);
      return true;
    }
    bool engaged = false;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      t.Context().PumpDelay(1);
      auto a = t.ReadAnswer(false);
      // Fast mode stays on only if an answer that echoes the 0xC4 command comes within the first
      // two reads. The size check covers index 5.
      if (a && a->size() > 5 && (*a)[1] == 0xAD && (*a)[4] == 0xC4 && (*a)[5] == kBootloaderUnlock[0]) {
        sink.Note(kFastModeOn);
        engaged = attempt <= 2;
        break;
      }
      sink.Line(kFastModeFailed);
    }
    if (!engaged) {
      // The rest of the run waits its pauses.
      fast = false;
      fellBack = true;
      if (dataFlash) t.Send({0xF3, 0x00});
      else t.Context().PumpDelay(50);
    }
    return true;
  };
  auto after = [&](uint32_t address) -> bool {
    if (fast) {
      t.ReadAnswer(true);  // one answer per packet; its content is not checked
      return true;
    }
    // The packet that opens a page gets the long pause and then the checksum query. After a
    // fallback from fast mode the query is left out and only the pauses remain.
    const bool pageStart = address % page == 0;
    t.Context().PumpDelay(pageStart ? 50 : 6);
    if (pageStart && !fellBack) {
      auto c = t.Query(0xC7, 1);
      // No answer counts as a mismatch and is printed as 0.
      if (!c || c->empty() || (*c)[0] != running) {
        sink.Line(ChecksumNotMatch(running, c && !c->empty() ? (*c)[0] : 0));
        return false;
      }
    }
    return true;
  };

  if (r.HasDataFlash()) {
    if (!declare(0x01, r.dataFlashEnd, r.dataFlashSum, true)) return Fail(sink);
    auto byteAt = [&](uint32_t a) { return a < r.dataFlashEnd ? ImageByte(image, a) : uint8_t(0x00); };
    if (!SendRegion(t, r.dataFlashStart, r.dataFlashEnd, byteAt, &running, sink, &done, total, after))
      return Fail(sink);
  }
  if (r.HasApplication()) {
    if (!declare(0x00, appPadded, appSum, false)) return Fail(sink);
    auto byteAt = [&](uint32_t a) {
      return a >= r.appEnd && a < appPadded ? uint8_t(0xFF) : ImageByte(image, a);
    };
    if (!SendRegion(t, r.lowest, appPadded, byteAt, &running, sink, &done, total, after)) return Fail(sink);
  }
  if (!SwitchToApplication(t)) return Fail(sink);
  t.Context().PumpDelay(500);
  return Succeed(sink);
}

// Works like ProgramRegionsBridge, with the same region declaration and packet loop, but without
// fast mode, with shorter pauses and with a fixed checksum interval of 512 bytes.
bool ProgramRegionsUsb(Transport& t, const hex::FirmLiftImage& image, UpgradeSink& sink) {
  auto mode = t.Query(0xC0, 1);
  if (!mode || mode->empty() || (*mode)[0] != 'U') return Fail(sink);
  t.Query(0x40, 4);
  auto kernel = KernelWithDataFlash(t);
  if (!kernel) return Fail(sink);
  auto seed = t.Query(0xC7, 1);
  if (!seed || seed->empty()) return Fail(sink);
  uint8_t running = (*seed)[0];
  const Regions r = RegionsOf(image, Be24(*kernel, 2));
  const uint32_t appPadded = (r.appEnd | 0x1F) + 32;
  const uint32_t appSum = r.appSum + 0xFF * (appPadded - r.appEnd);
  const int64_t total = (r.HasDataFlash() ? (int64_t(r.dataFlashEnd | 0x1F) + 1 - r.dataFlashStart) : 0) +
                        (r.HasApplication() ? (int64_t(appPadded | 0x1F) + 1 - r.lowest) : 0);
  int64_t done = 0;
  // For a region that starts on a 512-byte limit, the checksum is compared after the first packet
  // and then after every sixteenth (512 / 32).
  auto after = [&](uint32_t address) -> bool {
    if (address % 512 != 0) {
      t.Context().PumpDelay(1);
      return true;
    }
    t.Context().PumpDelay(5);
    auto c = t.Query(0xC7, 1);
    if (!c || c->empty() || (*c)[0] != running) {
      sink.Line(ChecksumNotMatch(running, c && !c->empty() ? (*c)[0] : 0));
      return false;
    }
    return true;
  };
  auto declare = [&](uint8_t type, uint32_t end, uint32_t sum) {
    Bytes c = WithUnlock(0xC4);
    c.push_back(type);
    Append24(&c, end);
    Append24(&c, sum);
    if (!t.Write(c)) return false;
    t.Context().PumpDelay(5);
    return true;
  };
  // Both regions continue one running checksum, so it must not be seeded again between them.
  if (r.HasDataFlash()) {
    if (!declare(0x01, r.dataFlashEnd, r.dataFlashSum)) return Fail(sink);
    auto byteAt = [&](uint32_t a) { return a < r.dataFlashEnd ? ImageByte(image, a) : uint8_t(0x00); };
    if (!SendRegion(t, r.dataFlashStart, r.dataFlashEnd, byteAt, &running, sink, &done, total, after))
      return Fail(sink);
  }
  // The application goes in whenever the image has one (whatever its last bytes are).
  if (r.HasApplication()) {
    if (!declare(0x00, appPadded, appSum)) return Fail(sink);
    auto byteAt = [&](uint32_t a) {
      return a >= r.appEnd && a < appPadded ? uint8_t(0xFF) : ImageByte(image, a);
    };
    if (!SendRegion(t, r.lowest, appPadded, byteAt, &running, sink, &done, total, after)) return Fail(sink);
  }
  if (!SwitchToApplication(t)) return Fail(sink);
  t.Context().PumpDelay(500);
  return Succeed(sink);
}

// Polls the busy state after each packet and checks one CRC per region in place of a running
// checksum. It does not ask for the mode, so the caller must already have the controller in its
// bootloader.
bool ProgramRom(Transport& t, const hex::FirmLiftImage& image, UpgradeSink& sink) {
  auto kernel = KernelWithDataFlash(t);
  if (!kernel) return Fail(sink);
  const Regions r = RegionsOf(image, Be24(*kernel, 2));
  const int64_t total = (r.HasDataFlash() ? (int64_t(r.dataFlashEnd | 0x1F) + 1 - r.dataFlashStart) : 0) +
                        (r.HasApplication() ? (int64_t(r.appEnd | 0x1F) + 1 - r.lowest) : 0);
  int64_t done = 0;
  auto region = [&](uint8_t type, uint32_t from, uint32_t end, uint16_t crc, const char* error) -> bool {
    const bool application = type == 0x00;
    Bytes c = WithUnlock(0xC4);
    c.push_back(type);
    Append24(&c, end);
    // Where the region procedures put a 24-bit sum, this carries a zero byte and the 16-bit CRC,
    // high byte first.
    c.insert(c.end(), {0x00, uint8_t(crc >> 8), uint8_t(crc)});
    if (!t.Write(c)) return false;
    t.Context().PumpDelay(1);
    if (!WaitWhileBusy(t)) return false;
    for (uint32_t address = from; address <= (end | 0x1F); address += 32) {
      Bytes d{0xC3};
      // Bytes from end on go out as zeros whatever the image holds there.
      for (uint32_t i = 0; i < 32; ++i) d.push_back(address + i < end ? ImageByte(image, address + i) : 0x00);
      // Only the low 16 bits of the address accompany the packet: 0x1FA00 is passed as 0xFA00.
      if (!t.Write(d, uint16_t(address & 0xFFFF))) return false;
      t.Context().PumpDelay(1);
      if (!WaitWhileBusy(t)) return false;
      done += 32;
      Progress(sink, address, done, total);
    }
    // Only the application's trigger carries the CRC (report bytes 62–63).
    if (!t.Write({0xC7}, application ? std::optional<uint16_t>(crc) : std::nullopt)) return false;
    t.Context().PumpDelay(1);
    if (!WaitWhileBusy(t)) return false;
    // The four bytes are read as one big-endian number, so the upper two must be zero to match the
    // CRC. A failed write or a busy timeout returns false without the error text.
    auto sum = t.Query(0xC7, 4);
    if (!sum || sum->size() < 4 ||
        (uint32_t((*sum)[0]) << 24 | uint32_t((*sum)[1]) << 16 | uint32_t((*sum)[2]) << 8 | (*sum)[3]) != crc) {
      sink.Line(error);
      return false;
    }
    return true;
  };
  // The CRC leaves out the first two bytes of the data flash, and below the last two of the
  // application, though both pairs are sent.
  if (r.HasDataFlash() &&
      !region(0x01, r.dataFlashStart, r.dataFlashEnd, Crc16(image, r.dataFlashStart + 2, r.dataFlashEnd),
              kDataRomChecksumError))
    return Fail(sink);
  // An appEnd below 2 would wrap in the subtraction, so the range becomes empty and its CRC 0.
  if (r.HasApplication() &&
      !region(0x00, r.lowest, r.appEnd, Crc16(image, r.lowest, r.appEnd >= 2 ? r.appEnd - 2 : 0),
              kApRomChecksumError))
    return Fail(sink);
  if (!SwitchToApplication(t)) return Fail(sink);
  t.Context().PumpDelay(500);
  return Succeed(sink);
}

// Both reads send the same command and must run in this order, as the first answer fills the front
// of the record and the second the rest. If either fails, the record is left as 64 bytes of 0xFF.
bool ReadProductionRecord(Transport& t, bool bridge, std::array<uint8_t, 64>* record) {
  record->fill(0xFF);
  if (bridge) {
    auto a = t.Query(0x64, 32, true), b = t.Query(0x64, 32, true);
    if (!a || !b) return false;
    std::copy(a->begin(), a->end(), record->begin());
    std::copy(b->begin(), b->end(), record->begin() + 32);
    return true;
  }
  auto a = t.Query(0x64, 60), b = t.Query(0x64, 4);
  if (!a || !b) return false;
  std::copy(a->begin(), a->end(), record->begin());
  std::copy(b->begin(), b->end(), record->begin() + 60);
  return true;
}

// Each attempt sends the address again before its two reads, so halves from different attempts are
// not joined. Address 0xF400 goes out as C8 00 F4 00. After three failures the record is as the
// caller left it.
bool ReadProductionFromFlash(Transport& t, uint32_t address, std::array<uint8_t, 64>* record) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Bytes c{0xC8};
    Append24(&c, address);
    if (!t.Write(c)) continue;
    auto a = t.Query(0xC5, 32, false, 1), b = t.Query(0xC5, 32, false, 1);
    if (!a || !b || a->size() < 32 || b->size() < 32) continue;
    std::copy(a->begin(), a->end(), record->begin());
    std::copy(b->begin(), b->end(), record->begin() + 32);
    return true;
  }
  return false;
}

bool WriteProductionRecord(Transport& t, bool bridge, const std::array<uint8_t, 64>& record) {
  if (!t.Write({0xF2, 0x01})) return false;
  if (!WaitWhileRecordBusy(t)) return false;
  // With the command byte in front, the pieces fill at most 32 bytes on the bridge (31 + 31 + 2
  // record bytes) and 60 on USB (59 + 5).
  auto part = [&](size_t from, size_t n) {
    Bytes c{0x64};
    c.insert(c.end(), record.begin() + long(from), record.begin() + long(from + n));
    return t.Write(c);
  };
  bool ok;
  if (bridge) {
    ok = part(0, 31);
    t.Context().PumpDelay(10);
    ok = ok && part(31, 31);
    t.Context().PumpDelay(50);
    ok = ok && part(62, 2);
  } else {
    ok = part(0, 59);
    t.Context().PumpDelay(50);
    ok = ok && part(59, 5);
  }
  ok = ok && WaitWhileRecordBusy(t);
  // The write stands left of && so that it is sent even after a piece has failed.
  return t.Write({0xF2, 0x00}) && ok;
}

}  // namespace tavrin::firmlift
