#include "firmlift/ice.h"

#include "firmlift/silent_run.h"

namespace tavrin::firmlift {

namespace {
constexpr int kReleasePauseMs = 50;

void Release(Transport& t) {
  t.Send({0xA1, 0x05});
  t.Send({0xF2, 0x00});
  t.Context().PumpDelay(kReleasePauseMs);
  t.Send({0xF1, 0x00});
}
}  // namespace

const IceExit* IceExitFor(int result) {
  static constexpr IceExit kExits[] = {
      {kExitIceCommand, "[Error]IC Mode command process error!"},
      {kExitIceUnsupported, "[Error]The TP-IC not support ICE Mode Program!"},
      {kExitTagMissing, "[Error]Hex files format incorrect!not found address tag!"},
      {kExitTypeMismatch, "[Error]IC version and Hex files mismatch!"},
      {kExitRomSize, "[Error]Hex file exceeds the defined rom size!"},
      {kExitRomChecksum, "[Error]ROM Checksum error!"},
      {kExitI2c, "[Error]TVRA3 IC Version Tag Error!"},
  };
  // Results 0 and 2..7 in that order.
  if (result == kIceRegisterAccess) return &kExits[0];
  if (result >= kIceUnsupported && result <= kIceVersionTag) return &kExits[result - 1];
  return nullptr;
}

bool NeedsIceMode(const std::array<uint8_t, 2>& kernel) {
  const uint8_t k0 = kernel[0], k1 = kernel[1];
  const bool bootloaderType = (k0 >= 1 && k0 <= 5) || (k0 >= 9 && k0 <= 15) ||
                              (k0 >= 16 && k0 != 0xFF && k1 != 0x21 && k1 != 0x22);
  return !bootloaderType;
}

int ProgramIce(Transport& t, const hex::FirmLiftImage&, UpgradeSink&) {
  // The register-level procedures are not part of this build: no chip is recognised.
  const int result = kIceUnsupported;
  Release(t);
  return result;
}

}  // namespace tavrin::firmlift
