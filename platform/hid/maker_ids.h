#pragma once
// The maker's constants that the protocol leaves to us, in one place for every program of the
// suite and the simulator.

#include <array>
#include <cstdint>

namespace tavrin {

// The maker's USB vendor ID.
inline constexpr uint16_t kMakerVid = 0x3C5E;
// The vendor-defined usage page of the controller and bridge interfaces.
inline constexpr uint16_t kVendorUsagePage = 0xFF00;
// The usage page of the older controllers' USB bootloader interface (report ID 0).
inline constexpr uint16_t kLegacyBootloaderUsagePage = 0xFFA0;
// Product IDs with a fixed meaning.
inline constexpr uint16_t kBridgePid = 0x0003;
inline constexpr uint16_t kOldBridgePid = 0x0002;
// A controller on its own USB interface with this product ID is accepted on any usage page.
inline constexpr uint16_t kLegacyControllerPid = 0x0010;

// The controller bootloader's unlock code, written after 0xC4. Its first byte must be 0x5A: the
// bridge echoes the code in its acknowledgement and FirmLift's fast-mode check expects it.
inline constexpr std::array<uint8_t, 2> kBootloaderUnlock{0x5A, 0xC3};
// The controller's register-access (ICE) entry code, written after 0x25 (and after 0x1B to leave).
inline constexpr std::array<uint8_t, 3> kIceEntry{0x6B, 0x1D, 0xE4};

// ICE mode: the chips' flash-controller unlock codes (registers 0x041014, 0x041010 before a
// bulk erase, 0x041012 before a sector erase), the serial-flash trigger code of the TVRB1, the
// four chip IDs (also the type value a HEX file built for the chip carries at its tag), and the
// byte sum of the TVRA1/TVRA2 factory trim area (0x7F00–0x7F1F).
inline constexpr uint16_t kIceFlashUnlock = 0xB37C;
inline constexpr uint16_t kIceBulkUnlock = 0x4E19;
inline constexpr uint16_t kIceSectorUnlock = 0x92D6;
inline constexpr std::array<uint8_t, 3> kIceTrigger{0x3C, 0xA7, 0x58};
inline constexpr uint16_t kChipTvrA1 = 0x7A11;
inline constexpr uint16_t kChipTvrA2 = 0x7A12;
inline constexpr uint16_t kChipTvrA3 = 0x7A13;
inline constexpr uint16_t kChipTvrB1 = 0x7B21;
inline constexpr uint32_t kTvrATrimSum = 0x0A5E;

}  // namespace tavrin
