#pragma once
// The controller's flash as read from an Intel HEX file: 128 KiB of cells, each empty or
// holding one byte, with the ranges and sums the bootloader checks.

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::hex {

inline constexpr uint32_t kImageSize = 0x20000;
inline constexpr uint32_t kNoDataFlash = 0xFFFFFF;  // data-flash start meaning "none"
inline constexpr uint32_t kBlockSize = 512;         // gauge steps and size rounding

struct AddressRange {
  uint32_t lowest = kImageSize;
  uint32_t highest = 0;
  uint32_t sum = 0;
  bool Empty() const { return lowest > highest; }
};

class FirmwareImage {
 public:
  static constexpr int16_t kEmpty = -1;
  FirmwareImage() : cells_(kImageSize, kEmpty) {}

  bool IsEmpty(uint32_t address) const { return cells_[address] == kEmpty; }
  // The byte at an address; only meaningful when the cell is not empty.
  uint8_t At(uint32_t address) const { return uint8_t(cells_[address]); }
  void Set(uint32_t address, uint8_t value) { cells_[address] = value; }
  void Clear() { cells_.assign(kImageSize, kEmpty); }

  AddressRange whole;
  AddressRange application;  // Program mode only
  AddressRange dataFlash;    // Program mode only
  // Bytes at or above it belong to the data-flash region. Set by the caller before a load
  // (kNoDataFlash, or the controller's kernel answer); a 0xAD record ahead of the first
  // data record overrides it.
  uint32_t dataFlashStart = kNoDataFlash;

 private:
  std::vector<int16_t> cells_;
};

// "0x" + six hexadecimal digits of the whole sum; "0x" + four digits of the rounded end.
std::string CodeSumText(const FirmwareImage& image);
std::string CodeSizeText(const FirmwareImage& image);

}  // namespace tavrin::hex
