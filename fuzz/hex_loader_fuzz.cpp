#include <cstdint>
#include <memory>
#include <string_view>

#include "firmware/hex/hex_loader.h"

// One image for the whole run: it is cleared by every load.
static auto* gImage = new tavrin::hex::FirmwareImage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto mode = size % 2 ? tavrin::hex::LoadMode::Program : tavrin::hex::LoadMode::Check;
  gImage->dataFlashStart = size % 3 ? tavrin::hex::kNoDataFlash : 0x1000;
  tavrin::hex::ParseHexText(text, mode, *gImage, nullptr, tavrin::hex::LoadOptions{size % 5 == 0});
  return 0;
}
