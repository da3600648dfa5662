/*
 * Programs a controller's flash through single register accesses over the bridge, and decides from
 * two kernel bytes which controllers need that. ProgramIce enters register-access mode, has Ice
 * identify the chip, runs one of two procedures, leaves the mode again and, after a success, asks
 * the restarted controller for its kernel. Both procedures check the image's size and type where
 * they apply, then erase, program and compare checksums. They all share one Registers object whose
 * ok flag stays false after the first failed access, so later accesses send nothing. IceExitFor
 * turns the result into an exit code and a line of text.
 */
#include "firmlift/ice.h"

#include "firmlift/search.h"
#include "firmlift/silent_run.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/hid/maker_ids.h"

namespace tavrin::firmlift {

namespace {
constexpr int kReleasePauseMs = 50;

// Takes back the two modes that ProgramIce switched on with 0xF1 0x01 and 0xF2 0x01, in the
// reverse order.
void Release(Transport& t) {
  t.Send({0xA1, 0x05});
  t.Send({0xF2, 0x00});
  t.Context().PumpDelay(kReleasePauseMs);
  t.Send({0xF1, 0x00});
}
}  // namespace

const IceExit* IceExitFor(int result) {
  static constexpr IceExit kExits[] = {
      {kExitIceCommand, "[Error]IC Mode command process error!"},
      {kExitIceUnsupported, "[Error]The TP-IC not support ICE Mode Program!"},
      {kExitTagMissing, "[Error]Hex files format incorrect!not found address tag!"},
      {kExitTypeMismatch, "[Error]IC version and Hex files mismatch!"},
      {kExitRomSize, "[Error]Hex file exceeds the defined rom size!"},
      {kExitRomChecksum, "[Error]ROM Checksum error!"},
      {kExitI2c, "[Error]TVRA3 IC Version Tag Error!"},
      {kExitNoApplication, "[Error]Change to application mode failed!"},
  };
  // Results 0 and 2..8 in that order.
  if (result == kIceRegisterAccess) return &kExits[0];
  // Success, 1, has no entry, so results from 2 on sit one place lower: kIceTypeMismatch, 4, finds
  // kExits[3], the version mismatch line. The table's order must follow IceResult.
  if (result >= kIceUnsupported && result <= kIceNotBack) return &kExits[result - 1];
  return nullptr;
}

bool NeedsIceMode(const std::array<uint8_t, 2>& kernel) {
  const uint8_t k0 = kernel[0], k1 = kernel[1];
  // Examples: {0x12, 0x20} meets the third condition and is not programmed in ICE mode, while
  // {0x12, 0x21} meets none and is. First bytes 0, 6 to 8 and 0xFF lead to ICE mode whatever the
  // second byte is.
  const bool bootloaderType = (k0 >= 1 && k0 <= 5) || (k0 >= 9 && k0 <= 15) ||
                              (k0 >= 16 && k0 != 0xFF && k1 != 0x21 && k1 != 0x22);
  return !bootloaderType;
}

namespace {

enum class Chip { Unsupported, A1, A2, A3, B1 };

constexpr uint8_t kRegister = 0x25, kLeave = 0x1B;
constexpr int kAnswerTries = 8;
constexpr int kWaitLimitMs = 20000;
constexpr int kBlockPolls = 200;

// Register access through the bridge: 0x25, a 24-bit register address low byte first, data.
class Registers {
 public:
  Registers(Transport& t) : t_(t) {}
  bool ok = true;  // false once a register access failed

  bool Write(uint32_t address, const Bytes& data) {
    // After one failure nothing more is sent, so callers can chain accesses with && and need only
    // look at the final outcome.
    if (!ok) return false;
    Bytes c{kRegister, uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16)};
    c.insert(c.end(), data.begin(), data.end());
    // The acknowledgement (or the bridge's I2C error) of this write.
    if (!t_.Send(Frame(c, 0))) return Failed();
    // Answers that belong to something else are skipped, up to eight reads in all; a read that
    // brings nothing ends the wait early.
    for (int i = 0; i < kAnswerTries; ++i) {
      auto a = t_.ReadAnswer(true);
      if (!a) break;
      if ((*a)[1] == kI2CErrorMarker) return Failed();
      if ((*a)[1] == 0xAC && (*a)[4] == kRegister) return true;
    }
    return Failed();
  }
  bool Write16(uint32_t address, uint16_t v) { return Write(address, {uint8_t(v), uint8_t(v >> 8)}); }
  bool Write32(uint32_t address, uint32_t v) {
    return Write(address, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  }
  // A register's value. lenient: an answer that is not a 4-byte register value reads as 0 (a
  // controller that is no ICE chip at all), else it is a failed access.
  std::optional<uint32_t> Read(uint32_t address, bool lenient = false) {
    if (!ok) return std::nullopt;
    if (!t_.Send(Frame({kRegister, uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16)}, 4))) {
      Failed();
      return std::nullopt;
    }
    for (int i = 0; i < kAnswerTries; ++i) {
      auto a = t_.ReadAnswer(true);
      if (!a) break;
      if ((*a)[1] == kI2CErrorMarker) break;
      // The value sits in bytes 4 to 7, low byte first: 78 56 34 12 gives 0x12345678. Byte 3 is
      // the length of the data and must be 4.
      if ((*a)[1] == 0xA3 && (*a)[2] == kRegister && a->size() >= 8) {
        if ((*a)[3] != 4) {
          // Returning 0 here leaves ok true, so Identify can go on to test for the next chip. An
          // error marker or a missing answer is still a failure, even when lenient.
          if (lenient) return 0;
          break;
        }
        return uint32_t((*a)[4]) | uint32_t((*a)[5]) << 8 | uint32_t((*a)[6]) << 16 | uint32_t((*a)[7]) << 24;
      }
    }
    Failed();
    return std::nullopt;
  }

 private:
  // Wraps a command for the bridge: 0xA3, the command's length, the number of bytes to read back,
  // then the command. Write16(0x041024, 0x7FFF) becomes A3 06 00 25 24 10 04 FF 7F.
  static Bytes Frame(const Bytes& c, uint8_t readLength) {
    Bytes r{0xA3, uint8_t(c.size()), readLength};
    r.insert(r.end(), c.begin(), c.end());
    return r;
  }
  bool Failed() {
    ok = false;
    return false;
  }
  Transport& t_;
};

uint16_t ChipIdOf(Chip c) {
  switch (c) {
    case Chip::A1: return kChipTvrA1;
    case Chip::A2: return kChipTvrA2;
    case Chip::A3: return kChipTvrA3;
    case Chip::B1: return kChipTvrB1;
    case Chip::Unsupported: break;
  }
  return 0;
}

// One programming session on one chip. A procedure sets chip_ before anything else, because LoadId
// writes the ID that belongs to it and BulkErase chooses its steps by it.
class Ice {
 public:
  Ice(Transport& t, const hex::FirmLiftImage& image, UpgradeSink& sink)
      : t_(t), r_(t), image_(image), sink_(sink) {}

  // Tries the chips in a fixed order: A3 by the upper half of one register, B1 by its flash ID,
  // then A1 or A2 by one byte, where 0x12 means A1, 0x92 means A2, and 0 or 0xFF neither.
  // Unsupported is also returned after a failed access, so the caller must ask RegistersOk() to
  // tell the two apart.
  Chip Identify() {
    if (auto v = r_.Read(0x04009C, true); v && (*v >> 16) == kChipTvrA3) return Chip::A3;
    if (!r_.ok) return Chip::Unsupported;
    if (FlashId() == kChipTvrB1) return Chip::B1;
    if (auto v = r_.Read(0x04009B, true)) {
      const uint8_t b = uint8_t(*v);
      if (b != 0 && b != 0xFF) return (b & 0x80) ? Chip::A2 : Chip::A1;
    }
    return Chip::Unsupported;
  }
  bool RegistersOk() const { return r_.ok; }

  int ProcedureA(Chip chip);
  int ProcedureB();

 private:
  // Writes the mask and reads it back, up to three times. Only a failed access returns false; a
  // value that still differs after the third try does not.
  bool Mask(uint16_t mask) {
    for (int i = 0; i < 3; ++i) {
      if (!r_.Write16(0x041024, mask)) return false;
      auto v = r_.Read(0x041024);
      if (!v) return false;
      if (uint16_t(*v) == mask) return true;
    }
    return true;
  }
  bool LoadId() { return r_.Write16(0x040010, ChipIdOf(chip_)); }
  bool Unlock() { return r_.Write16(0x041014, kIceFlashUnlock); }
  bool Lock() { return r_.Write16(0x041014, 0); }
  // Starts the operation, then waits for its status bit, 1 ms apart, at most 20 s.
  bool WaitFlash(uint32_t status) {
    if (!r_.Write(0x040024, {1})) return false;
    const int64_t until = t_.Context().Loop().MillisecondClock() + kWaitLimitMs;
    for (;;) {
      auto v = r_.Read(status);
      if (!v) return false;
      if (*v & 1) break;
      if (t_.Context().Loop().MillisecondClock() >= until) return false;
      t_.Context().PumpDelay(1);
    }
    // The operations are started through the bytes 0x041030 to 0x041033, so this one 32-bit write
    // clears all four.
    return r_.Write32(0x041030, 0);
  }
  // A sector is 256 bytes, so n << 8 is its address: sector 120 starts at 0x7800 and sector 125 at
  // 32000.
  bool SectorErase(uint32_t n) {
    return r_.Write16(0x041012, kIceSectorUnlock) && LoadId() && r_.Write32(0x041018, n << 8) &&
           r_.Write(0x041031, {0xA5}) && WaitFlash(0x041031);
  }
  bool RangeErase(uint32_t start, uint32_t end) {
    // The range is given in 16-byte rows, with the last row included: 0x7800 to 32000 gives rows
    // 0x780 to 0x7CF. The end must be above 0, or last would wrap around.
    const uint32_t first = start / 16, last = (end + 15) / 16 - 1;
    return Unlock() && LoadId() && r_.Write32(0x041018, first | last << 16) &&
           r_.Write32(0x04101C, 0xFFFFFFFF) && r_.Write(0x041032, {0xB6}) && WaitFlash(0x041032) && Lock();
  }
  bool BulkErase(uint16_t mask) {
    // A3 is erased without the mask register, and the mask argument then has no effect. On the
    // other chips the mask is set back to 0 afterwards.
    const bool masked = chip_ != Chip::A3;
    return (!masked || Mask(mask)) && r_.Write16(0x041010, kIceBulkUnlock) && LoadId() &&
           r_.Write(0x041030, {0x7E}) && WaitFlash(0x041030) && (!masked || Mask(0));
  }
  bool Tvra3Step(uint8_t value) {
    if (!r_.Write(0x04100E, {value}) || !LoadId() || !r_.Write(0x040024, {1})) return false;
    t_.Context().PumpDelay(10);
    return true;
  }
  // The chip adds up the bytes itself. It takes the last address, not the end, in the upper half:
  // 0 to 0x7F00 is sent as 0x7EFF0000.
  std::optional<uint32_t> ChipSum(uint32_t start, uint32_t end) {
    if (!LoadId() || !r_.Write32(0x041020, (start & 0xFFFF) | ((end - 1) & 0xFFFF) << 16) ||
        !r_.Write(0x041038, {1}) || !r_.Write(0x041033, {0xCD}) || !WaitFlash(0x041033)) {
      return std::nullopt;
    }
    return r_.Read(0x041028);
  }
  // Writes [from, to) in 16-byte packets (the last one padded), 1 ms after each; the byte sum.
  std::optional<uint32_t> ProgramRange(uint32_t from, uint32_t to, bool maskSteps, bool progressEach) {
    uint32_t sum = 0;
    for (uint32_t a = from; a < to; a += 16) {
      // Each mask bit opens one block of 2048 bytes, so the mask moves on at every block start and
      // is also set for the first packet: from 0x1010 the bit is 2, and at 0x1800 it becomes 3.
      if (maskSteps && (a % 2048 == 0 || a == from) && !Mask(uint16_t(1u << (a / 2048)))) return std::nullopt;
      Bytes data(image_.data.begin() + a, image_.data.begin() + std::min<uint32_t>(a + 16, hex::FirmLiftImage::kSize));
      for (uint8_t b : data) sum += b;
      if (!r_.Write(a, data)) return std::nullopt;
      t_.Context().PumpDelay(1);
      // Without progressEach, progress is reported for one packet in eight, that is every 128
      // bytes.
      if (progressEach || (a / 16) % 8 == 0) sink_.Progress(int(uint64_t(a + 16 - from) * 100 / std::max<uint32_t>(1, to - from)));
    }
    // No write of the mask after the last packet: the check that follows reads what programming
    // left there (the chip takes a mask in with its first write, so a finished programming
    // leaves 0).
    return sum;
  }
  void Say(const std::string& text) { sink_.Line(text); }

  // Procedure B.
  bool Serial(uint8_t op, uint32_t address, uint8_t length = 0) {
    return r_.Write(0x041000, {op, uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16)}) &&
           r_.Write(0x041004, {length, kIceTrigger[0], kIceTrigger[1], kIceTrigger[2]});
  }
  // Returns the low 16 bits of the answer, or 0 if an access failed or the answer was no register
  // value.
  uint16_t FlashId() {
    if (!Serial(0xAB, 0) || !r_.Write(0x04100B, {3}) || !r_.Write16(0x041009, 0) || !Serial(0x3B, 0xF000)) return 0;
    auto v = r_.Read(0x041018, true);
    return v ? uint16_t(*v) : 0;
  }
  bool PageProgram(uint32_t address, const Bytes& data) {
    // The length is sent less one, 31 for a full chunk and 3 for a stored checksum, so data must
    // not be empty. Operation 0x06 goes ahead of each 0x02 here and of each 0x20 in BlockErase.
    return Serial(0x06, 0) && Serial(0x02, address, uint8_t(data.size() - 1)) && r_.Write(0x041020, data);
  }
  bool BlockErase(uint32_t address) {
    if (!Serial(0x06, 0) || !Serial(0x20, address)) return false;
    t_.Context().PumpDelay(15);
    // The erase has ended when the two low bits are clear. A block still busy after 200 polls
    // returns false although every register access worked.
    for (int i = 0; i < kBlockPolls; ++i) {
      if (!Serial(0x05, 0)) return false;
      auto v = r_.Read(0x041013);
      if (!v) return false;
      if ((*v & 0x03) == 0) return true;
      t_.Context().PumpDelay(1);
    }
    return false;
  }
  std::optional<uint32_t> RangeSum(uint32_t start, uint32_t end) {
    // The length goes in less one, in 16 bits: 0xD000 to 0xD010 is sent as 0x0F. The sum that
    // comes back is cut to 24 bits, so callers cut the file's sum the same way.
    if (!r_.Write(0x04100B, {0x23}) || !r_.Write16(0x041009, uint16_t(end - start - 1)) || !Serial(0x3B, start)) {
      return std::nullopt;
    }
    for (int i = 0; i < 20; ++i) {
      auto v = r_.Read(0x041011);
      if (!v) return std::nullopt;
      if (*v & 0x04) {
        auto sum = r_.Read(0x041018);
        if (!sum) return std::nullopt;
        return *sum & 0xFFFFFF;
      }
      t_.Context().PumpDelay(1);
    }
    return std::nullopt;
  }
  std::optional<uint32_t> ProgramChunks(uint32_t from, uint32_t to) {
    uint32_t k = 0;
    for (uint32_t a = from; a < to; a += 32, ++k) {
      // The last chunk is sent at its true length, not padded as in ProgramRange.
      const uint32_t n = std::min<uint32_t>(32, to - a);
      if (!PageProgram(a, Bytes(image_.data.begin() + a, image_.data.begin() + a + n))) return std::nullopt;
      t_.Context().PumpDelay(1);
      if (k % 10 == 0) sink_.Progress(int(uint64_t(a + n - from) * 100 / std::max<uint32_t>(1, to - from)));
    }
    // The 0 only says that all chunks were written; callers test whether there is a value, not
    // what it is.
    return 0;
  }

  Transport& t_;
  Registers r_;
  const hex::FirmLiftImage& image_;
  UpgradeSink& sink_;
  Chip chip_ = Chip::Unsupported;
};

// The regions of the record table: below and at or above a boundary.
struct Ranges {
  uint32_t lowest = UINT32_MAX, end = 0, appEnd = 0, dfStart = UINT32_MAX, dfEnd = 0;
  uint32_t appSum = 0, dfSum = 0;
};
// A record belongs wholly to the side its first address is on: with boundary 0xD000, 16 bytes at
// 0xCFF8 count as application and make appEnd 0xD008. Ends are exclusive. Without data above the
// boundary dfEnd stays 0, which the procedures test before they use dfStart.
Ranges RangesOf(const hex::FirmLiftImage& image, uint32_t boundary) {
  Ranges r;
  for (const auto& rec : image.records) {
    if (rec.type != 0 || rec.count == 0) continue;
    const uint32_t end = rec.address + rec.count;
    r.lowest = std::min(r.lowest, rec.address);
    r.end = std::max(r.end, end);
    if (rec.address < boundary) {
      r.appEnd = std::max(r.appEnd, end);
      r.appSum += rec.sum;
    } else {
      r.dfStart = std::min(r.dfStart, rec.address);
      r.dfEnd = std::max(r.dfEnd, end);
      r.dfSum += rec.sum;
    }
  }
  if (r.lowest == UINT32_MAX) r.lowest = 0;
  return r;
}

// Programs A1, A2 and A3, which share the steps but differ in addresses, in unlocking values and
// in how blocks are opened: by Mask on A1 and A2, by Tvra3Step on A3.
int Ice::ProcedureA(Chip chip) {
  chip_ = chip;
  const bool a3 = chip == Chip::A3;
  const uint32_t boundary = a3 ? 0xBD00 : 32000, limit = a3 ? 0xBF00 : 0x7F00;
  if (!a3 && !Mask(0)) return kIceRegisterAccess;
  if (!r_.Write(0x041039, {0})) return kIceRegisterAccess;
  if (a3) {
    // The file's tag against the chip's, before anything is erased.
    if (!image_.addressTagSet) return kIceTagMissing;
    auto tag = r_.Read(0x00BF30);
    if (!tag) return kIceRegisterAccess;
    // A file without a chip type counts as type 0 and so passes only if the low half of the chip's
    // tag is 0 as well. The version is the byte above that half.
    if (uint16_t(*tag) != image_.ChipType().value_or(0)) return kIceTypeMismatch;
    const uint8_t version = uint8_t(*tag >> 16);
    if (version != 0x00 && version != 0xCA && version != 0xCB) return kIceVersionTag;
    if (!r_.Write(0x041004, {0x5F, 0x09}) || !r_.Write(0x041006, {0xFF, 0xE3, 0x57})) return kIceRegisterAccess;
  } else if (!r_.Write(0x041004, {0x60, 0x09, 0x00, 0x9F}) || !r_.Write(0x041008, {0x24})) {
    return kIceRegisterAccess;
  }
  // The flash controller's preparation.
  const uint32_t control = a3 ? 0x04200B : 0x042008;
  if (!r_.Write(0x042000, {0x27}) || !LoadId()) return kIceRegisterAccess;
  auto c = r_.Read(control);
  if (!c) return kIceRegisterAccess;
  // Both forms set the same bit, as bit 26 of the word at 0x042008 is bit 2 of the byte at
  // 0x04200B. The other bits are kept as read.
  const uint32_t set = a3 ? (*c | 0x04) : (*c | 0x04000000u);
  if (!r_.Write32(control, set) || !r_.Write(0x040024, {1}) || !r_.Write(0x042000, {0}) || !r_.Write16(0x040010, 0)) {
    return kIceRegisterAccess;
  }
  const Ranges g = RangesOf(image_, boundary);
  // No data at all is refused with the same result as too much. With a limit of 0x7F00 a file may
  // end at 0x7F00 exactly. Nothing has been erased up to this point.
  if (g.end == 0 || g.end - 1 >= limit) return kIceBeyondRom;

  Say("Erasing AP ROM....");
  bool erased;
  if (!a3) {
    // Bits 0 to 14 open the blocks below 0x7800 and bit 15 the one from there on, hence the two
    // range erases. Sectors 120 to 124 then cover 0x7800 up to the boundary.
    erased = Mask(0x7FFF) && RangeErase(0, 0x7800) && Mask(0) && BulkErase(0x7FFF) && Mask(0x8000) &&
             RangeErase(0x7800, 32000);
    for (uint32_t n = 120; erased && n <= 124; ++n) erased = SectorErase(n);
    erased = erased && Mask(0);
  } else {
    erased = Tvra3Step(0) && RangeErase(0, 0xBD00) && Tvra3Step(2) && BulkErase(0x7FF);
    for (uint32_t n = 176; erased && n <= 188; ++n) erased = SectorErase(n);
  }
  // RangeErase locks the flash again when it ends, so it has to be unlocked before programming.
  if (!erased || !Unlock()) return kIceRegisterAccess;
  Say("Erase AP ROM successful.");
  if (a3 && !Tvra3Step(0)) return kIceRegisterAccess;
  Say("Programming AP ROM....");
  const auto sum = ProgramRange(g.lowest, g.appEnd, !a3, false);
  if (!sum) return kIceRegisterAccess;
  auto mask = r_.Read(0x041024);
  if (!mask) return kIceRegisterAccess;
  if (!a3) {
    auto chipSum = ChipSum(g.lowest, 0x7F00);
    if (!chipSum) return kIceRegisterAccess;
    // On A1 and A2 the chip sums as far as 0x7F00, wherever the file ends, and kTvrATrimSum is
    // added to the expected value. The mask must also have come back as 0.
    if (*mask != 0 || *chipSum != *sum + kTvrATrimSum) {
      Say("[Error]AP ROM Checksum Error!");
      return kIceChecksum;
    }
    // The trim area: the sums of its two halves against their stored low bytes.
    uint32_t halves[2] = {0, 0};
    for (uint32_t a = 0x7F00; a < 0x7F20; a += 4) {
      auto v = r_.Read(a);
      if (!v) return kIceRegisterAccess;
      // The row picks the half: 0x7F14 lies 0x14 bytes in, and 0x14 / 16 is 1, the second one.
      // Only the low bytes of the sums are compared.
      for (int i = 0; i < 4; ++i) halves[(a - 0x7F00) / 16] += (*v >> (8 * i)) & 0xFF;
    }
    auto s1 = r_.Read(0x007F20), s2 = r_.Read(0x007F24);
    if (!s1 || !s2) return kIceRegisterAccess;
    if (uint8_t(halves[0]) != uint8_t(*s1) || uint8_t(halves[1]) != uint8_t(*s2)) {
      sink_.Note("[Error]Trim Code Error!\r\n");
      Say("[Error]Trim Code Error!");
      return kIceChecksum;
    }
  } else {
    auto chipSum = ChipSum(g.lowest, g.appEnd);
    if (!chipSum) return kIceRegisterAccess;
    if (*mask != 0 || *chipSum != *sum) {
      Say("[Error]AP ROM Checksum Error!");
      return kIceChecksum;
    }
  }
  Say("AP ROM Checksum OK.");

  const uint32_t dfArea = a3 ? 0xBE00 : 0x7E00;
  if (g.dfEnd > 0) {
    Say("Erasing Data ROM....");
    bool ok = (!a3 || Tvra3Step(0)) && (a3 || Mask(0x8000)) && RangeErase(boundary, dfArea) && (!a3 || Tvra3Step(2));
    for (uint32_t n = a3 ? 189 : 125; ok && n <= (a3 ? 190u : 126u); ++n) ok = SectorErase(n);
    ok = ok && (a3 || Mask(0)) && Unlock();
    if (!ok) return kIceRegisterAccess;
    Say("Erase Data ROM successful.");
    // This area holds at most 512 bytes, 32 packets, so progress is reported after each one.
    const auto dfSum = ProgramRange(g.dfStart, g.dfEnd, !a3, true);
    if (!dfSum) return kIceRegisterAccess;
    sink_.Note("Complete 100%\n");
    auto chipSum = ChipSum(g.dfStart, g.dfEnd);
    if (!chipSum) return kIceRegisterAccess;
    if (*chipSum != *dfSum) {
      Say("[Error]Data ROM Checksum Error!");
      return kIceChecksum;
    }
    Say("Data ROM Checksum OK.");
  } else if (a3 && !image_.dataFlashSet) {
    bool ok = true;
    for (uint32_t n = 189; ok && n <= 190; ++n) ok = SectorErase(n);
    if (!ok) return kIceRegisterAccess;
  }
  return Lock() ? kIceSuccess : kIceRegisterAccess;
}

// Programs B1 through serial flash operations, in 4 KB blocks for erasing and 32-byte chunks for
// writing. Size and type are checked before the first erase.
int Ice::ProcedureB() {
  chip_ = Chip::B1;
  const Ranges g = RangesOf(image_, 0xD000);
  if (g.end == 0 || g.end - 1 >= 0xFFFF) return kIceBeyondRom;
  if (image_.ChipType().value_or(0) != kChipTvrB1) return kIceTypeMismatch;
  if (!r_.Write(0x04100D, {0})) return kIceRegisterAccess;
  auto checksumAt = [&](uint32_t address, uint32_t sum) {
    // Stores a sum as four bytes, low byte first: 0x012345 becomes 45 23 01 00.
    return PageProgram(address, {uint8_t(sum), uint8_t(sum >> 8), uint8_t(sum >> 16), uint8_t(sum >> 24)});
  };
  Say("Erasing AP ROM....");
  // Erasing starts at 0 even if the file starts higher, and takes in the block holding the last
  // byte: an appEnd of 0x2001 erases three blocks.
  for (uint32_t a = 0; a < g.appEnd; a += 0x1000) {
    if (!BlockErase(a)) return kIceRegisterAccess;
  }
  Say("Erase AP ROM successful.");
  Say("Programming AP ROM....");
  if (!ProgramChunks(g.lowest, g.appEnd)) return kIceRegisterAccess;
  sink_.Note("Complete 100%\n");
  auto sum = RangeSum(g.lowest, g.appEnd);
  if (!sum) return kIceRegisterAccess;
  if (*sum != (g.appSum & 0xFFFFFF)) {
    Say("[Error]FW Checksum Error!");
    return kIceChecksum;
  }
  Say("AP ROM Checksum OK.");
  // The sum is stored in the last four bytes below 0xD000, and only after the chip's own sum has
  // matched the file's.
  if (!checksumAt(0xCFFC, *sum)) return kIceRegisterAccess;
  if (g.dfEnd > 0) {
    Say("Erasing Tuning....");
    if (!BlockErase(0xD000)) return kIceRegisterAccess;
    Say("Erase Tuning successful.");
    Say("Programming ATuning....");
    if (!ProgramChunks(0xD000, g.dfEnd)) return kIceRegisterAccess;
    sink_.Note("Complete 100%\n");
    auto tuning = RangeSum(0xD000, g.dfEnd);
    if (!tuning) return kIceRegisterAccess;
    if (*tuning != (g.dfSum & 0xFFFFFF)) {
      Say("[Error]Tuning Checksum Error!");
      return kIceChecksum;
    }
    Say("Tuning Checksum OK.");
    if (!checksumAt(0xDFF8, *tuning)) return kIceRegisterAccess;
  }
  return kIceSuccess;
}

}  // namespace

int ProgramIce(Transport& t, const hex::FirmLiftImage& image, UpgradeSink& sink) {
  UpgradeContext& ctx = t.Context();
  const std::array<uint8_t, 3>& code = kIceEntry;
  // Stays in place if the write that enters register access fails; the steps for leaving the mode
  // and the release run even then.
  int result = kIceRegisterAccess;
  // Into register-access mode.
  t.Send({0xF1, 0x01});
  t.Send({0xF2, 0x01});
  t.Send({0xA1, 0x0B});
  ctx.PumpDelay(100);
  t.Send({0xF4, 0x00});
  t.Send({0xA1, 0x06, 0x00, 0x00});
  ctx.PumpDelay(10);
  if (t.Write({kRegister, code[0], code[1], code[2]})) {
    ctx.PumpDelay(10);
    Ice ice(t, image, sink);
    const Chip chip = ice.Identify();
    if (!ice.RegistersOk()) result = kIceRegisterAccess;
    else if (chip == Chip::B1) result = ice.ProcedureB();
    else if (chip == Chip::Unsupported) result = kIceUnsupported;
    else result = ice.ProcedureA(chip);
  }
  // Out of it, and the controller reset.
  t.Write({kLeave, code[0], code[1], code[2]});
  ctx.PumpDelay(10);
  t.Send({0xA1, 0x0A, 0xFE});
  ctx.PumpDelay(5);
  t.Send({0xA1, 0x0A, 0xFF});
  ctx.PumpDelay(1000);
  if (result == kIceSuccess) {
    // The controller must now show a new-type kernel.
    SelectAnsweringAddress(ctx, t);
    // The mode is switched on again for the kernel query; Release switches it off.
    t.Write({0xF2, 0x01});
    ctx.PumpDelay(100);
    const auto kernel = t.Query(0x61, 2);
    if (!kernel) {
      // No answer at all is not a mismatch: the image is in the flash, the controller is not
      // there to say which kernel it runs.
      sink.Line("[Error]The controller did not answer after programming (the flash holds the new image)");
      result = kIceNotBack;
    } else if (!NeedsIceMode({(*kernel)[0], (*kernel)[1]})) {
      sink.Line("[Error]IC version and Hex files mismatch!");
      result = kIceTypeMismatch;
    }
  }
  Release(t);
  return result;
}

}  // namespace tavrin::firmlift
