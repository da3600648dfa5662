#pragma once
// FirmLift's mode switches, its five programming procedures (legacy USB, legacy bridge,
// regions behind the bridge, regions on USB, ROM) and the production record kept across an
// upgrade. Every procedure reports progress through the sink and ends with Finished.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "firmlift/transport.h"
#include "firmware/hex/firmlift_hex.h"

namespace tavrin::firmlift {

// Texts the procedures print and report.
inline constexpr char kStartProgramming[] = "Start Programming...";
inline constexpr char kFastModeOn[] = "Enable Fast Mode-Programming \r\n";
inline constexpr char kFastModeFailed[] = "Enable Fast Mode-Programming Failed!\r\n";
inline constexpr char kDataRomChecksumError[] = "[Error]Data ROM Checksum Error!\r\n";
inline constexpr char kApRomChecksumError[] = "[Error]AP ROM Checksum Error!\r\n";
// "Checksum is Not Match %X != %X" (running, bootloader)
std::string ChecksumNotMatch(unsigned running, unsigned bootloader);

// The image's regions from its data records; ends are exclusive.
struct Regions {
  uint32_t lowest = hex::FirmLiftImage::kSize;
  uint32_t appEnd = 0;
  uint32_t dataFlashStart = hex::FirmLiftImage::kSize;
  uint32_t dataFlashEnd = 0;
  uint32_t appSum = 0, dataFlashSum = 0;
  bool HasApplication() const { return appEnd > lowest; }
  bool HasDataFlash() const { return dataFlashEnd > dataFlashStart; }
};
// boundary: the data-flash start the controller reported (the file's when it reported none).
Regions RegionsOf(const hex::FirmLiftImage& image, uint32_t boundary);

// CRC-16/KERMIT (reflected 0x8408, initial 0, no final inversion) over [from, to).
uint16_t Crc16(const hex::FirmLiftImage& image, uint32_t from, uint32_t to);

// Mode switches.
bool SwitchToBootloaderUsb(Transport& t);
bool SwitchToBootloaderLegacyUsb(Transport& t);
bool SwitchToApplication(Transport& t);
// Up to 4 attempts; the entry becomes kind 5 when the controller answers in its bootloader.
bool SwitchToBootloaderBridge(Transport& t, DeviceEntry* entry);
bool EraseDataFlash(Transport& t);

// The procedures.
bool ProgramLegacyUsb(Transport& t, const hex::FirmLiftImage& image, UpgradeSink& sink);
bool ProgramLegacyBridge(Transport& t, const hex::FirmLiftImage& image, UpgradeSink& sink);
bool ProgramRegionsBridge(Transport& t, const hex::FirmLiftImage& image, UpgradeSink& sink);
bool ProgramRegionsUsb(Transport& t, const hex::FirmLiftImage& image, UpgradeSink& sink);
bool ProgramRom(Transport& t, const hex::FirmLiftImage& image, UpgradeSink& sink);

// The production record.
bool ReadProductionRecord(Transport& t, bool bridge, std::array<uint8_t, 64>* record);
bool ReadProductionFromFlash(Transport& t, uint32_t address, std::array<uint8_t, 64>* record);
bool WriteProductionRecord(Transport& t, bool bridge, const std::array<uint8_t, 64>& record);

}  // namespace tavrin::firmlift
