#pragma once
// Firmware images for the upgrade tests and benchmarks: the bytes, their regions and sums, and
// the image as an Intel HEX file (no test framework needed).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/controller.h"

namespace tavrin::sim::testing {

// A firmware image: application bytes from 0 and data-flash bytes from 0x1E000.
struct TestImage {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kFlashSize, 0x00);
  uint32_t appEnd = 0;  // exclusive
  uint32_t dfStart = 0x1E000, dfEnd = 0x1E000;
  int64_t tag = -1;  // address-tag record (0xAC) pointing here, when set
  uint32_t AppSum() const { return Sum(0, appEnd); }
  uint32_t DfSum() const { return Sum(dfStart, dfEnd); }
  uint32_t Sum(uint32_t from, uint32_t to) const {
    uint32_t s = 0;
    for (uint32_t a = from; a < to; ++a) s += bytes[a];
    return s;
  }
};

// The image tagged for a controller type (kernel bytes k0 k1: type k1·256 + k0 at tag + 6).
inline TestImage Tagged(TestImage im, uint8_t k0, uint8_t k1, uint32_t tag = 0x100) {
  im.tag = tag;
  im.bytes[tag + 6] = k0;
  im.bytes[tag + 7] = k1;
  return im;
}

inline TestImage MakeImage(uint32_t appEnd = 0x2345, uint32_t dfBytes = 0xA0) {
  TestImage im;
  im.appEnd = appEnd;
  for (uint32_t a = 0; a < appEnd; ++a) im.bytes[a] = uint8_t((a * 131 + 17) ^ (a >> 7));
  im.dfEnd = im.dfStart + dfBytes;
  for (uint32_t a = im.dfStart; a < im.dfEnd; ++a) im.bytes[a] = uint8_t(a * 29 + 5);
  return im;
}

// The image as an Intel HEX file: the data-flash start record, 16-byte data records, extended
// linear address records above 64 KiB, the end record.
inline std::string ToHex(const TestImage& im) {
  std::string out;
  auto record = [&](uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
    char buf[16];
    uint32_t sum = uint32_t(data.size()) + (address >> 8) + (address & 0xFF) + type;
    std::snprintf(buf, sizeof buf, ":%02X%04X%02X", unsigned(data.size()), unsigned(address), unsigned(type));
    out += buf;
    for (uint8_t b : data) {
      std::snprintf(buf, sizeof buf, "%02X", unsigned(b));
      out += buf;
      sum += b;
    }
    std::snprintf(buf, sizeof buf, "%02X\r\n", unsigned(uint8_t(-sum)));
    out += buf;
  };
  record(0xAD, 0, {uint8_t(im.dfStart >> 16), uint8_t(im.dfStart >> 8), uint8_t(im.dfStart)});
  if (im.tag >= 0) record(0xAC, 0, {uint8_t(im.tag >> 16), uint8_t(im.tag >> 8), uint8_t(im.tag)});
  uint32_t upper = 0;
  auto range = [&](uint32_t from, uint32_t to) {
    for (uint32_t a = from; a < to; a += 16) {
      if ((a >> 16) != upper) {
        upper = a >> 16;
        record(0x04, 0, {uint8_t(upper >> 8), uint8_t(upper)});
      }
      std::vector<uint8_t> d(im.bytes.begin() + a, im.bytes.begin() + std::min(a + 16, to));
      record(0x00, uint16_t(a), d);
    }
  };
  range(0, im.appEnd);
  range(im.dfStart, im.dfEnd);
  record(0x01, 0, {});
  return out;
}

}  // namespace tavrin::sim::testing
