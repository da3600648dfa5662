#pragma once
// Reads a HID report descriptor far enough to know its top-level collections and the byte
// lengths of their reports, the way the Windows HID caps report them.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrin {

struct HidCollectionCaps {
  uint16_t usagePage = 0;
  uint16_t usage = 0;
  bool usesReportIds = false;
  // Largest report of each direction in bytes, plus one for the report ID byte; 0 if none.
  uint32_t inputReportLength = 0;
  uint32_t outputReportLength = 0;
  uint32_t featureReportLength = 0;
};

// One entry per top-level (application) collection, in descriptor order. Returns nullopt for
// a descriptor that is malformed (truncated item, unbalanced collections, absurd sizes).
std::optional<std::vector<HidCollectionCaps>> ParseReportDescriptor(
    std::span<const uint8_t> descriptor);

}  // namespace tavrin
