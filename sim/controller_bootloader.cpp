// The controller's bootloader: write enables and region declarations, data packets, checks and
// the return to the application, for the three flavours (legacy, 32-byte regions, variable
// regions), and the legacy USB reports.

#include <algorithm>
#include <numeric>

#include "sim/controller.h"

namespace tavrin::sim {

// An empty command enables region 0, for the legacy flavour alone. Unlock bytes that do not match
// also withdraw an earlier unlock. A bare two-byte unlock outside the legacy flavour returns true
// without enabling writes.
bool VirtualController::WriteEnable(std::span<const uint8_t> params) {
  // C4 alone (legacy); C4 + unlock (a mode switch, or the legacy enable of FirmLift); C4 +
  // unlock + type (enable a region declared by C9); C4 + unlock + type + end + sum or CRC.
  if (params.empty()) {
    if (config_.flavour != Flavour::Legacy) return false;
    unlocked_ = true;
  } else {
    if (!UnlockMatches(params)) {
      unlocked_ = false;
      return false;
    }
    unlocked_ = true;
    if (params.size() == 2) {
      if (config_.flavour != Flavour::Legacy) return true;
    }
  }
  int type = 0;
  // Bit 7 is masked off, so 0x81 selects region 1, the data flash. A type above 1 has no entry in
  // regions_ and is refused.
  if (params.size() >= 3) type = params[2] & 0x7F;
  if (type > 1) return false;
  // Two bytes of unlock, one of type, three of end and three of sum, high byte first: 01 E0 00 is
  // an end of 0x01E000. With fewer, an earlier kDeclareRegion stays in force.
  if (params.size() >= 9) {
    Region& r = regions_[size_t(type)];
    r.declared = true;
    r.end = uint32_t(params[3]) << 16 | uint32_t(params[4]) << 8 | params[5];
    r.sum = config_.flavour == Flavour::Rom ? uint32_t(params[7]) << 8 | params[8]
                                            : uint32_t(params[6]) << 16 | uint32_t(params[7]) << 8 | params[8];
  }
  regionType_ = type;
  pointer_ = RegionBase(type);
  // Back to the region's base, so progress from an earlier download cannot satisfy the end check
  // in CheckAndLeave.
  pointerReached_[size_t(type)] = pointer_;
  writeEnabled_ = true;
  // Pages erased under the previous enable must be erased again, or new bytes would be ANDed into
  // old contents.
  erasedPages_.clear();
  return true;
}

void VirtualController::WritePacket(std::span<const uint8_t> data, std::optional<uint16_t> romAddress) {
  if (!writeEnabled_) return;
  // The packet's address is compared with the low 16 bits of the pointer: 0x2380 fits 0x12380. A
  // mismatch drops the packet uncounted and leaves the pointer alone, so later packets are dropped
  // too until one fits again.
  if (config_.flavour == Flavour::Rom && romAddress && *romAddress != uint16_t(pointer_)) return;
  ++counters_.packets;
  std::vector<uint8_t> bytes(data.begin(), data.end());
  if (corruptNext_ && !bytes.empty()) {
    bytes[bytes.size() / 2] ^= 0x10;
    corruptNext_ = false;
  }
  const uint32_t page = config_.PageSize();
  int erases = 0;
  busyPages_.clear();
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint32_t a = pointer_ + uint32_t(i);
    if (a >= kFlashSize) break;  // nothing lies beyond the flash
    const uint32_t p = a / page;
    if (busyPages_.empty() || busyPages_.back() != p) busyPages_.push_back(p);
    // A page is erased when the first byte lands in it. With 512-byte pages, a 32-byte packet at
    // 0x1F0 covers pages 0 and 1 and may erase both.
    if (!erasedPages_.count(p)) {
      erasedPages_.insert(p);
      std::fill(flash_.begin() + long(p * page), flash_.begin() + long(std::min(kFlashSize, (p + 1) * page)), 0xFF);
      ++counters_.erases;
      ++erases;
      // A page that starts below the data flash belongs to the application, which is no longer
      // whole once the page is erased.
      if (p * page < config_.dataFlashStart) appValid_ = false;
    }
    // Programming clears bits but cannot set them: 0x0F over 0xF0 leaves 0x00, while an erased
    // 0xFF takes the byte unchanged.
    flash_[a] &= bytes[i];
    sum8_ = uint8_t(sum8_ + bytes[i]);
  }
  // The pointer moves by the full packet even when the loop stopped at the end of the flash, so it
  // can exceed kFlashSize. CheckAndLeave clamps it before summing.
  pointer_ += uint32_t(bytes.size());
  StartBusy(int64_t(erases) * timing_.eraseMs + timing_.packetMs);
  RunPacketHooks();
}

void VirtualController::CountPacket() {
  ++counters_.packets;
  RunPacketHooks();
}

void VirtualController::RunPacketHooks() {
  for (auto it = packetHooks_.begin(); it != packetHooks_.end();) {
    if (counters_.packets >= it->first) {
      auto fn = std::move(it->second);
      // The hook leaves the container before it is called, so it runs once. Comparing with >=
      // still catches a hook whose exact count was passed.
      it = packetHooks_.erase(it);
      fn();
    } else {
      ++it;
    }
  }
}

uint16_t VirtualController::RegionCrc(int type) const {
  // CRC-16/KERMIT over the data flash from its start + 2, or the application up to its end − 2.
  const Region& r = regions_[size_t(type)];
  uint32_t from = RegionBase(type), to = std::min(r.end, kFlashSize);
  if (type == 1) from += 2;
  else to = to >= 2 ? to - 2 : 0;
  uint16_t crc = 0;
  for (uint32_t a = from; a < to; ++a) {
    crc ^= flash_[a];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
  }
  return crc;
}

void VirtualController::CheckAndLeave() {
  // Each declared region: written up to its end, and its bytes add up (or its CRC matches).
  uint8_t status = 0;
  // The data flash comes first and the first failure ends the loop, so a bad data flash hides the
  // state of the application.
  for (int type : {1, 0}) {
    const Region& r = regions_[size_t(type)];
    if (!r.declared) continue;
    const uint32_t base = RegionBase(type);
    const bool endOk = r.end > base && r.end <= kFlashSize && pointerReached_[size_t(type)] >= r.end;
    bool sumOk;
    if (config_.flavour == Flavour::Rom) {
      sumOk = RegionCrc(type) == uint16_t(r.sum);
    } else {
      // The sum runs to where writing got, not to the declared end, so bytes written past that end
      // count as well.
      const uint32_t to = std::min(pointerReached_[size_t(type)], kFlashSize);
      const uint32_t sum = std::accumulate(flash_.begin() + base, flash_.begin() + to, 0u) & 0xFFFFFF;
      sumOk = sum == r.sum;
    }
    // The end outranks the sum: an unfinished region reports 1 or 3, a finished one with wrong
    // contents 2 or 5.
    if (!endOk) status = type == 1 ? 1 : 3;
    else if (!sumOk) status = type == 1 ? 2 : 5;
    if (status) break;
  }
  // An application that was erased and not declared again cannot be checked.
  if (!status && !regions_[0].declared && !appValid_ && config_.flavour != Flavour::Legacy) status = 3;
  status_ = status;
  // After a failure the bootloader keeps running, and the host finds the status in the kModeCheck
  // answer.
  if (status) return;
  appValid_ = true;
  Reboot(false);
}

// The command must not be empty. With no read length it takes effect first; in both cases
// BootloaderAnswer builds the reply, so an unknown code yields an empty answer, not nullopt.
std::optional<std::vector<uint8_t>> VirtualController::BootloaderTransfer(
    std::span<const uint8_t> command, size_t readLength, std::optional<uint16_t> romAddress) {
  const uint8_t code = command[0];
  const auto params = command.subspan(1);
  if (readLength == 0) {
    switch (code) {
      case tp::kWriteEnable:
        WriteEnable(params);
        break;
      case tp::kDeclareRegion:
        if (params.size() >= 7 && (params[0] & 0x7F) <= 1) {
          Region& r = regions_[size_t(params[0] & 0x7F)];
          r.declared = true;
          r.end = uint32_t(params[1]) << 16 | uint32_t(params[2]) << 8 | params[3];
          r.sum = uint32_t(params[4]) << 16 | uint32_t(params[5]) << 8 | params[6];
        }
        break;
      case tp::kWriteData:
        WritePacket(params, romAddress);
        pointerReached_[size_t(regionType_)] = std::max(pointerReached_[size_t(regionType_)], pointer_);
        break;
      case tp::kToApplication:
        if (unlocked_) CheckAndLeave();
        break;
      case tp::kToBootloader:
        break;  // already there
      case tp::kFlashChecksum:
        // A ROM bootloader works out the CRC of the region just written.
        lastCrc_ = RegionCrc(regionType_);
        StartBusy(timing_.packetMs);
        break;
      case tp::kFlashReadAddress:
        if (params.size() >= 3) readAddress_ = uint32_t(params[0]) << 16 | uint32_t(params[1]) << 8 | params[2];
        break;
      case tp::kDataFlashErase:
        if (unlocked_ && !params.empty() && params[0] == 0x02) {
          std::fill(flash_.begin() + config_.dataFlashStart, flash_.end(), 0xFF);
          StartBusy(timing_.eraseMs);
        }
        break;
      case tp::kTestMode:
        testMode_ = !params.empty() && params[0] == 1;
        break;
      default: break;
    }
  }
  return BootloaderAnswer(code, params);
}

std::vector<uint8_t> VirtualController::BootloaderAnswer(uint8_t code, std::span<const uint8_t>) {
  const ControllerConfig& c = config_;
  switch (code) {
    case tp::kModeCheck:
      // The status shares its byte with the handshake flag in bit 7: status 3 with the handshake
      // reads 0x83.
      return {tp::kBootloaderModeByte, uint8_t(status_ | (c.Handshake() ? 0x80 : 0x00))};
    case tp::kFirmwareVersion:
      return std::vector<uint8_t>(c.bootloaderVersion.begin(), c.bootloaderVersion.end());
    case tp::kProtocolVersion:
      return {c.protocol[0], c.protocol[1], c.protocol[2]};
    case tp::kKernelVersion:
      return {c.chip[0], c.chip[1], uint8_t(c.dataFlashStart >> 16), uint8_t(c.dataFlashStart >> 8),
              uint8_t(c.dataFlashStart)};
    case tp::kFlashChecksum:
      if (c.flavour == Flavour::Rom) return {0x00, 0x00, uint8_t(lastCrc_ >> 8), uint8_t(lastCrc_)};
      return {sum8_};
    case tp::kBusyCheck:
      return {Busy() ? tp::kBusy : tp::kNotBusy};
    case tp::kFlashSize:
      return {c.flashSizeKiB};
    case tp::kFlashRead: {
      std::vector<uint8_t> a;
      // Addresses beyond the flash read as 0xFF. The read address then moves on by 32, so repeated
      // reads walk through the flash without setting it again.
      for (uint32_t i = 0; i < 32; ++i) a.push_back(readAddress_ + i < kFlashSize ? flash_[readAddress_ + i] : 0xFF);
      readAddress_ += 32;
      return a;
    }
    case tp::kCloseQuery:
      return {tp::kCloseQuery};
    case tp::kPanelInfo:
      return {uint8_t(c.resolutionX), uint8_t(c.resolutionX >> 8), uint8_t(c.resolutionY),
              uint8_t(c.resolutionY >> 8), c.channelsX, c.channelsY};
    default:
      return {};
  }
}

void VirtualController::LegacyUsbReport(std::span<const uint8_t> data) {
  // Start: A5 F1 00 00; end: AA 55 A5 F1; anything between is 64 bytes of image.
  auto is = [&](std::initializer_list<uint8_t> head) {
    return data.size() >= head.size() && std::equal(head.begin(), head.end(), data.begin());
  };
  if (!legacyUsbStarted_) {
    if (is({0xA5, 0xF1, 0x00, 0x00})) {
      legacyUsbStarted_ = true;
      unlocked_ = writeEnabled_ = true;
      regionType_ = 0;
      pointer_ = 0;
      erasedPages_.clear();
    }
    return;
  }
  // Tested before the data is treated as image, so a report that begins with these four bytes ends
  // the download. This path marks the application valid itself and does not go through
  // CheckAndLeave.
  if (is({0xAA, 0x55, 0xA5, 0xF1})) {
    legacyUsbStarted_ = false;
    appValid_ = true;
    status_ = 0;
    Reboot(false);
    return;
  }
  WritePacket(data.first(std::min<size_t>(data.size(), 64)), std::nullopt);
}


}  // namespace tavrin::sim
