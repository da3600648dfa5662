/*
 * Answers register-access transfers from a byte-wide register map and the flash array, and runs
 * flash operations as side effects of certain register writes. Transfer tracks whether the mode is
 * on and hands reads to ReadRegister and writes to WriteRegister. An ordinary register write is
 * stored first and then tested as a trigger, so unlock codes, ranges and the chip ID must be in
 * place before the trigger arrives. Erases and sums take effect at once; the delay shows in status
 * registers, which compare the caller's clock with a stored ready time.
 */
#include "sim/ice_chip.h"

#include <algorithm>

#include "platform/hid/maker_ids.h"

namespace tavrin::sim {

namespace {
constexpr uint8_t kRegisterAccess = 0x25, kLeave = 0x1B;
constexpr uint32_t kFlashTop = 0x10000;
constexpr uint32_t kChipIdLoad = 0x040010, kGo = 0x040024;
constexpr uint32_t kUnlock = 0x041014, kBulkUnlock = 0x041010, kSectorUnlock = 0x041012;
// kSumRange has the same address as kWindow below: the TVRB1 takes program data there, the
// procedure-A chips keep the range to sum, so the chip kind must be tested first.
constexpr uint32_t kEraseRange = 0x041018, kMask = 0x041024, kSumRange = 0x041020, kSumResult = 0x041028;
constexpr uint32_t kStatus = 0x041030;  // 0x041030–0x041033: bulk, sector, range erase, checksum
// Procedure B.
constexpr uint32_t kOpcode = 0x041000, kTriggerReg = 0x041004, kWindow = 0x041020;
constexpr uint32_t kSerialMode = 0x04100B, kSerialLength = 0x041009, kSerialDone = 0x041011;
constexpr uint32_t kSerialStatus = 0x041013, kSerialResult = 0x041018;
}  // namespace

// The flash is held by reference: it must outlive the chip and already span 64 KiB, since it is
// indexed up to kFlashTop without a look at its size.
IceChip::IceChip(IceChipKind kind, std::vector<uint8_t>& flash, uint8_t versionTag)
    : kind_(kind), flash_(flash), programmedCell_(kFlashTop, false) {
  // Identification registers.
  if (kind == IceChipKind::A3) {
    regs_[0x04009E] = uint8_t(kChipTvrA3);
    regs_[0x04009F] = uint8_t(kChipTvrA3 >> 8);
  }
  if (kind == IceChipKind::A1) regs_[0x04009B] = 0x21;
  if (kind == IceChipKind::A2) regs_[0x04009B] = 0xA1;
  if (kind == IceChipKind::A1 || kind == IceChipKind::A2) {
    // The factory trim area: 32 bytes adding up to kTvrATrimSum, and the low bytes of the sums
    // of its two halves at 0x7F20 and 0x7F24.
    uint32_t sums[2] = {0, 0}, left = kTvrATrimSum;
    for (uint32_t i = 0; i < kTrimBytes; ++i) {
      // The first 31 bytes are the average plus 0, 1 or 2, which adds 30 over the average in all;
      // the last byte takes what is left, so the total comes out exact as long as that remainder
      // fits in one byte.
      const uint8_t v = i + 1 < kTrimBytes ? uint8_t(kTvrATrimSum / kTrimBytes + (i % 3)) : uint8_t(left);
      flash_[kTrimStart + i] = v;
      left -= v;
      sums[i / 16] += v;
    }
    for (uint32_t i = 0; i < 8; ++i) flash_[0x7F20 + i] = 0;
    flash_[0x7F20] = uint8_t(sums[0]);
    flash_[0x7F24] = uint8_t(sums[1]);
  }
  if (kind == IceChipKind::A3) {
    // The version tag: the chip ID and the version byte.
    flash_[0xBF30] = uint8_t(kChipTvrA3);
    // The tag lies above 0xBD00, where this chip's bulk erase ends, so a bulk erase keeps it; a
    // sector or range erase over it does not.
    flash_[0xBF31] = uint8_t(kChipTvrA3 >> 8);
    flash_[0xBF32] = versionTag;
    flash_[0xBF33] = 0x00;
  }
}

uint16_t IceChip::ChipId() const {
  switch (kind_) {
    case IceChipKind::A1: return kChipTvrA1;
    case IceChipKind::A2: return kChipTvrA2;
    case IceChipKind::A3: return kChipTvrA3;
    case IceChipKind::B1: return kChipTvrB1;
    case IceChipKind::None: break;
  }
  return 0;
}

uint8_t IceChip::Byte(uint32_t address) const {
  const auto it = regs_.find(address);
  return it == regs_.end() ? 0 : it->second;
}

void IceChip::Store32(uint32_t address, uint32_t value) {
  for (uint32_t i = 0; i < 4; ++i) regs_[address + i] = uint8_t(value >> (8 * i));
}

bool IceChip::Writable(uint32_t address) const {
  if (Reg16(kUnlock) != kIceFlashUnlock) return false;
  // One mask bit stands for 2 KiB: address 0x1800 is block 3, so bit 3 must be set. openBlocks_
  // counts too, or the second programming write after a mask would be refused.
  if (kind_ == IceChipKind::A1 || kind_ == IceChipKind::A2)
    return ((Reg16(kMask) | openBlocks_) >> (address / 2048)) & 1;
  return true;
}

void IceChip::Erase(uint32_t from, uint32_t to) {
  const bool trim = kind_ == IceChipKind::A1 || kind_ == IceChipKind::A2;
  for (uint32_t a = from; a < std::min(to, kFlashTop); ++a) {
    if (trim && a >= kTrimStart && a < kTrimStart + 0x100) continue;
    // This tests the mask register alone, not openBlocks_: once a programming write has consumed
    // the mask, it must be written again before an erase changes anything.
    if (kind_ != IceChipKind::B1 && kind_ != IceChipKind::A3 && !((Reg16(kMask) >> (a / 2048)) & 1)) continue;
    flash_[a] = 0xFF;
    programmedCell_[a] = false;
  }
}

void IceChip::Program(uint32_t address, uint8_t value) {
  if (address >= kFlashTop) return;
  // Programming can clear bits but not set them: 0xF0 over an erased 0xFF gives 0xF0, over 0x5A it
  // gives 0x50. A cell must be erased first to take any value.
  flash_[address] &= value;
  programmedCell_[address] = true;
  programmed_ = true;
}

uint32_t IceChip::Sum(uint32_t from, uint32_t to) const {
  uint32_t sum = 0;
  for (uint32_t a = from; a < std::min(to, kFlashTop); ++a) {
    // An erased cell holds 0xFF but adds nothing, while a cell programmed with 0xFF adds 255. Even
    // 65536 cells of 255 stay below 2^24, so the sum cannot overflow.
    if (programmedCell_[a]) sum += flash_[a];
  }
  return sum;
}

void IceChip::Start(int op, int64_t now, int ms) {
  started_[op] = true;
  readyAt_[op] = now + ms * kNsPerMs;
}

std::optional<std::vector<uint8_t>> IceChip::Transfer(std::span<const uint8_t> command, size_t readLength,
                                                      int64_t now, bool corrupt, bool* dataPacket) {
  *dataPacket = false;
  // The entry command is tested before active_, so entering again while active is accepted and
  // clears programmed_. Registers, unlock codes and flash keep their contents across leaving and
  // entering.
  if (command.size() == 4 && std::equal(command.begin() + 1, command.end(), kIceEntry.begin())) {
    if (command[0] == kRegisterAccess && readLength == 0) {
      active_ = true;
      programmed_ = false;
      return std::vector<uint8_t>{};
    }
    if (command[0] == kLeave && active_) {
      active_ = false;
      return std::vector<uint8_t>{};
    }
  }
  if (!active_ || command.empty() || command[0] != kRegisterAccess || command.size() < 4) return std::nullopt;
  const uint32_t address = uint32_t(command[1]) | uint32_t(command[2]) << 8 | uint32_t(command[3]) << 16;
  if (readLength > 0) {
    const uint32_t v = ReadRegister(address, now);
    return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  }
  WriteRegister(address, command.subspan(4), now, corrupt, dataPacket);
  return std::vector<uint8_t>{};
}

uint32_t IceChip::ReadRegister(uint32_t address, int64_t now) const {
  if (address < kFlashTop) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4 && address + i < kFlashTop; ++i) v |= uint32_t(flash_[address + i]) << (8 * i);
    return v;
  }
  if (address >= kStatus && address < kStatus + 4) {
    const int op = int(address - kStatus);
    return started_[op] && !neverReady_ && now >= readyAt_[op] ? 1 : 0;
  }
  if (address == kSerialStatus) return (now < serialBusyUntil_ || neverReady_) ? 0x03 : 0x00;
  if (address == kSerialDone) return (sumReadyAt_ >= 0 && now >= sumReadyAt_ && !neverReady_) ? 0x04 : 0x00;
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i) v |= uint32_t(Byte(address + i)) << (8 * i);
  return v;
}

void IceChip::WriteRegister(uint32_t address, std::span<const uint8_t> data, int64_t now, bool corrupt,
                            bool* dataPacket) {
  if (address < kFlashTop) {
    // Procedure A: the 16-byte programming window at the flash address.
    if (kind_ == IceChipKind::B1 || kind_ == IceChipKind::None) return;
    *dataPacket = true;
    for (size_t i = 0; i < data.size(); ++i) {
      uint8_t v = data[i];
      if (corrupt && i == 0) v ^= 0x5A;
      if (Writable(address + uint32_t(i))) Program(address + uint32_t(i), v);
    }
    // TVRA1/2: the protection mask is one-shot. The first programming write takes the blocks it
    // opens into the flash controller (they stay writable until the mask is written again) and
    // the register reads 0: protection is back on as far as the register shows.
    if ((kind_ == IceChipKind::A1 || kind_ == IceChipKind::A2) && Reg16(kMask) != 0) {
      openBlocks_ = Reg16(kMask);
      regs_[kMask] = regs_[kMask + 1] = 0;
    }
    return;
  }
  if (kind_ == IceChipKind::B1 && address == kWindow) {
    *dataPacket = true;
    if (!pendingProgram_) return;
    const auto [at, length] = *pendingProgram_;
    pendingProgram_.reset();
    for (uint32_t i = 0; i < length && i < data.size(); ++i) {
      uint8_t v = data[i];
      if (corrupt && i == 0) v ^= 0x5A;
      Program(at + i, v);
    }
    return;
  }
  for (size_t i = 0; i < data.size(); ++i) regs_[address + uint32_t(i)] = data[i];
  if (address == kMask) openBlocks_ = 0;  // a new mask closes what the last one opened
  const uint8_t first = data.empty() ? 0 : data[0];
  // An unwritten register reads 0, which would equal the ID of kind None; the second test keeps
  // that chip from accepting triggers.
  const bool idLoaded = Reg16(kChipIdLoad) == ChipId() && ChipId() != 0;
  if (kind_ == IceChipKind::B1) {
    if (address == kTriggerReg && data.size() >= 4 && std::equal(data.begin() + 1, data.begin() + 4, kIceTrigger.begin())) {
      // The opcode register holds the opcode, then the address low byte first: 20 00 10 00 is
      // opcode 0x20 at 0x1000. The length travels in the first byte of the trigger write.
      const uint32_t at = uint32_t(Byte(kOpcode + 1)) | uint32_t(Byte(kOpcode + 2)) << 8 | uint32_t(Byte(kOpcode + 3)) << 16;
      Serial(Byte(kOpcode), at, first, now);
    }
    return;
  }
  if (!idLoaded) return;
  if (address == kStatus && first == 0x7E && Reg16(kBulkUnlock) == kIceBulkUnlock) {
    // Bulk erase: the whole array below the data flash (masked blocks kept on TVRA1/2).
    Erase(0, kind_ == IceChipKind::A3 ? 0xBD00 : 0x7D00);
    Start(0, now, 20);
  } else if (address == kStatus + 1 && first == 0xA5 && Reg16(kSectorUnlock) == kIceSectorUnlock) {
    const uint32_t sector = Byte(kEraseRange + 1);
    Erase(sector * 256, sector * 256 + 256);
    Start(1, now, 2);
  } else if (address == kStatus + 2 && first == 0xB6 && Reg16(kUnlock) == kIceFlashUnlock) {
    // Both ends count 16-byte units and the last is inclusive: 0x0100 and 0x017F erase 0x1000 up
    // to, but not including, 0x1800.
    const uint32_t from = uint32_t(Reg16(kEraseRange)) * 16, to = (uint32_t(Reg16(kEraseRange + 2)) + 1) * 16;
    Erase(from, to);
    // One millisecond per 2 KiB, at least one. The inner min keeps the unsigned difference at 0
    // when the end lies below the start.
    Start(2, now, std::max<int>(1, int((to - std::min(from, to)) / 2048)));
  } else if (address == kStatus + 3 && first == 0xCD && Byte(0x041038) == 1) {
    const uint32_t from = Reg16(kSumRange), to = uint32_t(Reg16(kSumRange + 2)) + 1;
    uint32_t sum = Sum(from, to);
    // TVRA1/2: a range that reaches the trim area is the application check: the engine adds the
    // application area (below the data flash) and the trim sum it holds; the data-flash cells in
    // between are not part of it.
    if ((kind_ == IceChipKind::A1 || kind_ == IceChipKind::A2) && to >= kTrimStart) {
      // For 0x0000 to 0x7FFF this sums the cells below 0x7D00 and adds the constant, because the
      // trim bytes are not marked as programmed and Sum would skip them.
      sum = Sum(from, std::min<uint32_t>(to, kTvrADataFlash)) + kTvrATrimSum;
    }
    Store32(kSumResult, sum);
    Start(3, now, 1);
  }
  (void)kGo;
}

// Opcode 06 arms a single program or erase: 02 and 20 both drop the latch, even when a running
// erase makes them do nothing. 02 just notes address and length (0x1F means 32 bytes); the next
// write to the data window does the programming.
void IceChip::Serial(uint8_t op, uint32_t address, uint8_t length, int64_t now) {
  switch (op) {
    case 0x06: writeLatch_ = true; break;
    case 0x02:
      if (writeLatch_ && now >= serialBusyUntil_) pendingProgram_ = std::pair{address, uint32_t(length) + 1};
      writeLatch_ = false;
      break;
    case 0x20:
      if (writeLatch_ && now >= serialBusyUntil_) {
        const uint32_t block = address & ~0xFFFu;
        for (uint32_t a = block; a < block + 0x1000 && a < kFlashTop; ++a) {
          flash_[a] = 0xFF;
          programmedCell_[a] = false;
        }
        serialBusyUntil_ = now + 20 * kNsPerMs;
      }
      writeLatch_ = false;
      break;
    case 0x3B:
      if (Byte(kSerialMode) == 0x23) {
        Store32(kSerialResult, Sum(address, address + uint32_t(Reg16(kSerialLength)) + 1) & 0xFFFFFF);
        sumReadyAt_ = now + kNsPerMs;
      } else if (Byte(kSerialMode) == 0x03) {
        Store32(kSerialResult, ChipId());
        sumReadyAt_ = now;
      }
      break;
    default: break;  // 0x05 (status: register 0x041013), 0xAB (wake-up)
  }
}

}  // namespace tavrin::sim
