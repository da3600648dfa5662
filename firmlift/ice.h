#pragma once
// ICE-mode programming: controllers behind the bridge whose kernel bytes show no usable
// bootloader are programmed register by register. Which controllers go this way, the result
// codes, and the entry point.

#include <array>
#include <cstdint>

#include "firmlift/transport.h"
#include "firmware/hex/firmlift_hex.h"

namespace tavrin::firmlift {

// The results of ProgramIce.
enum IceResult : int {
  kIceRegisterAccess = 0,  // a register access failed
  kIceSuccess = 1,
  kIceUnsupported = 2,     // no known chip answered
  kIceTagMissing = 3,
  kIceTypeMismatch = 4,
  kIceBeyondRom = 5,
  kIceChecksum = 6,
  kIceVersionTag = 7,
  // Programmed and checked, but the controller did not answer the kernel query afterwards (it
  // was unplugged or did not start): not a type mismatch, the flash holds the image.
  kIceNotBack = 8,
};

// Whether a controller with these kernel bytes is programmed in ICE mode: every one that is not
// of the types with a bootloader (first byte 1–5 or 9–15, or 16 and above — not 0xFF — with a
// second byte other than 0x21 and 0x22).
bool NeedsIceMode(const std::array<uint8_t, 2>& kernel);

// What a result other than success ends a run with: the exit code and its line (null for a
// result that leaves the exit code as it is).
struct IceExit {
  int code;
  const char* text;
};
const IceExit* IceExitFor(int result);

// Programs the controller on an open transport. Whatever happens, it ends by releasing the
// controller and the bridge: 0xA1 0x05, test mode off, 50 ms, engineer mode off.
int ProgramIce(Transport& t, const hex::FirmLiftImage& image, UpgradeSink& sink);

}  // namespace tavrin::firmlift
