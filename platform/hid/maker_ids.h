#pragma once
#include <cstdint>

namespace tavrin {

// The maker's USB vendor ID, used by every program of the suite and by the simulator.
inline constexpr uint16_t kMakerVid = 0x3C5E;
// The vendor-defined usage page of the controller and bridge interfaces.
inline constexpr uint16_t kVendorUsagePage = 0xFF00;
// Product IDs with a fixed meaning.
inline constexpr uint16_t kBridgePid = 0x0003;
inline constexpr uint16_t kOldBridgePid = 0x0002;

}  // namespace tavrin
