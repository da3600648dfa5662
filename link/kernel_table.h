#pragma once
// The kernel table: controller chip names by the two bytes of the kernel-version answer, and
// the CDC-type labels by kernel index.

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::link {

// The chip's display name, or "TVR" + the second byte and then the first in hexadecimal when
// the pair is not in the table.
std::string ChipName(uint8_t first, uint8_t second);
// The label added after the chip name (",<series>,<width> CDC") for kernel index 1..13.
std::optional<std::string> CdcTypeLabel(int kernelIndex);
// The CDC data width of kernel indexes 2 to 9 (0 for the others).
int CdcDataBits(int kernelIndex);
size_t ChipCount();

}  // namespace tavrin::link
