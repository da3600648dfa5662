/*
 * Feeds raw input to FirmLift's HEX parser with its messages discarded, reusing one heap image
 * between runs, and asks for the chip type only after a successful parse.
 */
#include <cstdint>
#include <string_view>

#include "firmware/hex/firmlift_hex.h"

namespace {
struct Quiet final : tavrin::hex::MessageSink {
  void Message(const std::string&) override {}
};
tavrin::hex::FirmLiftImage* gImage = new tavrin::hex::FirmLiftImage;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Quiet quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (tavrin::hex::ParseFirmLiftHex(text, *gImage, quiet, tavrin::hex::MessageTarget::Console)) {
    (void)gImage->ChipType();
  }
  return 0;
}
