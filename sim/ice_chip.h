#pragma once
// The register-access (ICE) side of a controller, register by register, as the chip answers
// it: transfers with command 0x25 carry a 24-bit register address (low byte first) and the
// bytes written, or read 4 bytes back. Flash is mapped below 0x010000. Procedure-A chips
// (TVRA1/2/3) have a flash controller (unlock registers, a protection mask per 2 KiB block on
// TVRA1/2, bulk, sector and range erase, programming through the 16-byte window at the flash
// address, status registers, a checksum engine); the TVRB1 has a serial-flash engine (opcodes
// 06/02/20/05/3B/AB, a trigger code, a 32-byte data window). See docs/architecture.md,
// "ICE mode", for the rules.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "platform/clock/time_source.h"

namespace tavrin::sim {

enum class IceChipKind { None, A1, A2, A3, B1 };

class IceChip {
 public:
  // flash: the controller's flash (the low 64 KiB are the chip's); the factory areas are
  // written into it here (the TVRA1/2 trim area, the TVRA3 version tag).
  // versionTag: the TVRA3's version byte at 0xBF32.
  IceChip(IceChipKind kind, std::vector<uint8_t>& flash, uint8_t versionTag = 0xCA);
  IceChipKind Kind() const { return kind_; }
  uint16_t ChipId() const;
  bool Active() const { return active_; }

  // A transfer while in register-access mode, or the entry command. nullopt: not for the ICE
  // side (the controller answers it as usual). *dataPacket: the transfer wrote flash data.
  std::optional<std::vector<uint8_t>> Transfer(std::span<const uint8_t> command, size_t readLength,
                                               int64_t nowNs, bool corrupt, bool* dataPacket);
  // Whether flash was programmed since the chip entered register-access mode.
  bool Programmed() const { return programmed_; }
  // Fault: no status ever reports ready.
  void NeverReady() { neverReady_ = true; }
  // Bulk erase leaves these addresses alone (TVRA1/2: 0x7F00–0x7FFF).
  static constexpr uint32_t kTrimStart = 0x7F00, kTrimBytes = 32;
  static constexpr uint32_t kTvrADataFlash = 0x7D00;  // TVRA1/2: where the data flash begins

 private:
  void WriteRegister(uint32_t address, std::span<const uint8_t> data, int64_t now, bool corrupt, bool* dataPacket);
  uint32_t ReadRegister(uint32_t address, int64_t now) const;
  uint8_t Byte(uint32_t address) const;
  uint16_t Reg16(uint32_t address) const { return uint16_t(Byte(address) | Byte(address + 1) << 8); }
  void Store32(uint32_t address, uint32_t value);
  bool Writable(uint32_t address) const;  // unlocked and, on TVRA1/2, its block unmasked
  void Erase(uint32_t from, uint32_t to);  // [from, to), the mask and the trim area respected
  void Program(uint32_t address, uint8_t value);
  uint32_t Sum(uint32_t from, uint32_t to) const;  // programmed cells only
  void Start(int op, int64_t now, int ms);
  void Serial(uint8_t op, uint32_t address, uint8_t length, int64_t now);

  IceChipKind kind_;
  std::vector<uint8_t>& flash_;
  std::vector<bool> programmedCell_;
  std::map<uint32_t, uint8_t> regs_;
  bool active_ = false;
  bool programmed_ = false;
  bool neverReady_ = false;
  uint16_t openBlocks_ = 0;  // TVRA1/2: blocks a consumed protection mask opened
  int64_t readyAt_[4] = {0, 0, 0, 0};  // procedure A: operations 0x041030–0x041033
  bool started_[4] = {false, false, false, false};
  // Procedure B.
  bool writeLatch_ = false;
  int64_t serialBusyUntil_ = 0;
  int64_t sumReadyAt_ = -1;
  std::optional<std::pair<uint32_t, uint32_t>> pendingProgram_;  // address, length
};

}  // namespace tavrin::sim
