/*
 * Turns the identifying numbers of a controller into display texts and a data width, from constant
 * tables. Chip names are found by searching for a byte pair, with a hexadecimal name made up for
 * pairs the table lacks, while the CDC label and the width depend on the kernel index alone.
 * Nothing here keeps state, so the calls need no order. The widths stand both in the label texts
 * and in a switch, and the two have to be changed together.
 */
#include "link/kernel_table.h"

#include <array>
#include <cstdio>

namespace tavrin::link {

namespace {

struct Chip {
  uint8_t first, second;
  const char* name;
};

// The maker's controller chips by the two kernel bytes: the second names the family, the
// first the variant.
constexpr Chip kChips[] = {
    {0x30, 0x21, "TVC2130"},
    {0x31, 0x21, "TVC2131-A"},
    {0x32, 0x21, "TVC2132-B"},
    {0x33, 0x21, "TVC2133-C"},
    {0x34, 0x21, "TVC2134-D"},
    {0x35, 0x21, "TVC2135-E"},
    {0x36, 0x21, "TVC2136-F"},
    {0x37, 0x21, "TVC2137-G"},
    {0x38, 0x21, "TVC2138-H"},
    {0x39, 0x21, "TVC2139-K"},
    {0x30, 0x23, "TVC2330"},
    {0x31, 0x23, "TVC2331-A"},
    {0x32, 0x23, "TVC2332-B"},
    {0x33, 0x23, "TVC2333-C"},
    {0x34, 0x23, "TVC2334-D"},
    {0x35, 0x23, "TVC2335-E"},
    {0x36, 0x23, "TVC2336-F"},
    {0x37, 0x23, "TVC2337-G"},
    {0x38, 0x23, "TVC2338-H"},
    {0x39, 0x23, "TVC2339-K"},
    {0x30, 0x25, "TVC2530"},
    {0x31, 0x25, "TVC2531-A"},
    {0x32, 0x25, "TVC2532-B"},
    {0x33, 0x25, "TVC2533-C"},
    {0x34, 0x25, "TVC2534-D"},
    {0x35, 0x25, "TVC2535-E"},
    {0x36, 0x25, "TVC2536-F"},
    {0x37, 0x25, "TVC2537-G"},
    {0x38, 0x25, "TVC2538-H"},
    {0x39, 0x25, "TVC2539-K"},
    {0x30, 0x26, "TVC2630"},
    {0x31, 0x26, "TVC2631-A"},
    {0x32, 0x26, "TVC2632-B"},
    {0x33, 0x26, "TVC2633-C"},
    {0x34, 0x26, "TVC2634-D"},
    {0x35, 0x26, "TVC2635-E"},
    {0x36, 0x26, "TVC2636-F"},
    {0x37, 0x26, "TVC2637-G"},
    {0x38, 0x26, "TVC2638-H"},
    {0x39, 0x26, "TVC2639-K"},
    {0x30, 0x28, "TVC2830"},
    {0x31, 0x28, "TVC2831-A"},
    {0x32, 0x28, "TVC2832-B"},
    {0x33, 0x28, "TVC2833-C"},
    {0x34, 0x28, "TVC2834-D"},
    {0x35, 0x28, "TVC2835-E"},
    {0x36, 0x28, "TVC2836-F"},
    {0x37, 0x28, "TVC2837-G"},
    {0x38, 0x28, "TVC2838-H"},
    {0x39, 0x28, "TVC2839-K"},
    {0x30, 0x30, "TVT3030"},
    {0x31, 0x30, "TVT3031-A"},
    {0x32, 0x30, "TVT3032-B"},
    {0x33, 0x30, "TVT3033-C"},
    {0x34, 0x30, "TVT3034-D"},
    {0x35, 0x30, "TVT3035-E"},
    {0x36, 0x30, "TVT3036-F"},
    {0x37, 0x30, "TVT3037-G"},
    {0x38, 0x30, "TVT3038-H"},
    {0x39, 0x30, "TVT3039-K"},
    {0x30, 0x32, "TVT3230"},
    {0x31, 0x32, "TVT3231-A"},
    {0x32, 0x32, "TVT3232-B"},
    {0x33, 0x32, "TVT3233-C"},
    {0x34, 0x32, "TVT3234-D"},
    {0x35, 0x32, "TVT3235-E"},
    {0x36, 0x32, "TVT3236-F"},
    {0x37, 0x32, "TVT3237-G"},
    {0x38, 0x32, "TVT3238-H"},
    {0x39, 0x32, "TVT3239-K"},
};

// Kernel index 1..13: the chip series and, for 2 to 9, the width of its CDC data.
constexpr std::array<const char*, 13> kCdcTypes = {
    ",TVC1x Series,Mutual CDC",
    ",TVC21 Series,11 Bits CDC",
    ",TVC23 Series,8 Bits CDC",
    ",TVC25 Series,10 Bits CDC",
    ",TVC26 Series,8 Bits CDC",
    ",TVC28 Series,10 Bits CDC",
    ",TVT30 Series,8 Bits CDC",
    ",TVT32 Series,10 Bits CDC",
    ",TVT32L Series,8 Bits CDC",
    ",TVT35 Series,Self And Mutual CDC",
    ",TVT36 Series,Self And Mutual CDC",
    ",TVD40 TDDI Series,16 Bits CDC",
    ",TVD42 TDDI Series,16 Bits CDC",
};

}  // namespace

// The name shows the pair in reverse: first 0x31 and second 0x21 give TVC2131-A. The scan ends at
// the first match, so a later row with the same pair would never be returned.
std::string ChipName(uint8_t first, uint8_t second) {
  for (const Chip& c : kChips) {
    if (c.first == first && c.second == second) return c.name;
  }
  char buf[16];
  // %X does not pad: 0x31, 0x40 gives TVR4031, but 0x05, 0x40 gives TVR405. Seven characters and
  // the terminator are the most this can write.
  std::snprintf(buf, sizeof(buf), "TVR%X%X", second, first);
  return buf;
}

std::optional<std::string> CdcTypeLabel(int kernelIndex) {
  // Index 1 is element 0 and 13 is element 12. Without the test, 0 would become a huge subscript
  // in the cast below.
  if (kernelIndex < 1 || kernelIndex > int(kCdcTypes.size())) return std::nullopt;
  return kCdcTypes[size_t(kernelIndex - 1)];
}

// Indexes 12 and 13 give 0 although their labels name 16 bits, so 0 does not mean a label without
// a width.
int CdcDataBits(int kernelIndex) {
  switch (kernelIndex) {
    case 2: return 11;
    case 3: case 5: case 7: case 9: return 8;
    case 4: case 6: case 8: return 10;
    default: return 0;
  }
}

size_t ChipCount() { return std::size(kChips); }

}  // namespace tavrin::link
