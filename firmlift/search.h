#pragma once
// The device search: 64 interface indexes, 10 ms apart, each kept interface classified and
// asked what it is; the I2C adapter last.

#include <functional>

#include "firmlift/transport.h"
#include "firmlift/upgrade_context.h"

namespace tavrin::firmlift {

inline constexpr int kSearchIndexes = 64;

struct SearchProgress {
  std::function<void(int percent)> progress;  // (index + 1) · 100 / 64 for every index
  std::function<bool()> cancelled;            // checked after each index
};

// Behind the bridge: sets the target address to the first, then the second I2C address of the
// context until the controller answers the protocol query. The address that answered (0: none).
uint8_t SelectAnsweringAddress(UpgradeContext& context, Transport& t);

// Fills context.entries; returns their count.
int SearchDevices(UpgradeContext& context, const SearchProgress& progress = {});

}  // namespace tavrin::firmlift
