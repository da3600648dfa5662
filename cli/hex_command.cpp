/*
 * Loads a hex file and prints its addresses and sums without touching a device. The firmlift
 * option selects one of two separate readers, each with its own image type and report. In both
 * branches a file that cannot be loaded, or that loads without data, ends with kExitBadFile before
 * anything goes to standard output.
 */
#include "cli/hex_command.h"

#include "cli/exit_codes.h"

#include <cstdio>
#include <memory>

#include "firmware/hex/firmlift_hex.h"
#include "firmware/hex/hex_loader.h"

namespace tavrin::cli {

namespace {

// digits is a minimum width, not a limit: 0x1F with 5 digits gives "0x0001F", and a longer value
// is printed whole.
std::string Hex(uint32_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "0x%0*X", digits, v);
  return buf;
}

std::string Range(const hex::AddressRange& r) {
  if (r.Empty()) return "empty";
  return "lowest " + Hex(r.lowest, 5) + "  highest " + Hex(r.highest, 5) + "  sum " + Hex(r.sum, 6);
}

// Holds the reader's messages back, so they are printed only when loading fails.
class Collect final : public hex::MessageSink {
 public:
  void Message(const std::string& text) override { messages += text + "\n"; }
  std::string messages;
};

}  // namespace

int RunHexCommand(const HexCommandOptions& o, std::ostream& out, std::ostream& err) {
  if (o.firmlift) {
    // Allocated on the heap, which keeps the image itself off the stack.
    auto image = std::make_unique<hex::FirmLiftImage>();
    Collect sink;
    if (!hex::LoadFirmLiftHex(o.file, *image, sink, hex::MessageTarget::Console)) {
      err << sink.messages;
      return kExitBadFile;
    }
    if (!image->HasData()) {
      err << "tavrin hex: " << o.file << " holds no data to program\n";
      return kExitBadFile;
    }
    out << "Lowest address: " << Hex(image->lowest, 5) << "\n";
    out << "End: " << Hex(image->end, 5) << "\n";
    out << "Sum: " << Hex(image->sum, 6) << "\n";
    // The flags decide on "none", not the values, so an address of 0 can still be shown.
    out << "Data-flash start: " << (image->dataFlashSet ? Hex(image->dataFlashStart, 6) : "none")
        << "\n";
    out << "Address tag: " << (image->addressTagSet ? Hex(image->addressTag, 6) : "none") << "\n";
    auto chip = image->ChipType();
    out << "Chip type: " << (chip ? Hex(*chip, 4) : "none") << "\n";
    return 0;
  }
  auto image = std::make_unique<hex::FirmwareImage>();
  // Has to be set before loading, because the loader gets this image as its input and output.
  if (o.dataFlashStart) image->dataFlashStart = *o.dataFlashStart;
  const auto mode = o.program ? hex::LoadMode::Program : hex::LoadMode::Check;
  hex::LoadResult r = hex::LoadHexImage(o.file, mode, *image);
  if (!r.ok) {
    err << r.error << "\n";
    return kExitBadFile;
  }
  // A file that loads but carries no byte to program says so (its sums would mean nothing).
  if (image->whole.Empty()) {
    err << "tavrin hex: " << o.file << " holds no data to program\n";
    return kExitBadFile;
  }
  out << "Code Sum: " << hex::CodeSumText(*image) << "\n";
  out << "Code Size: " << hex::CodeSizeText(*image) << "\n";
  if (o.program) {
    out << "Data-flash start: "
        << (image->dataFlashStart == hex::kNoDataFlash ? "none" : Hex(image->dataFlashStart, 6))
        << "\n";
    out << "Application: " << Range(image->application) << "\n";
    out << "Data flash: " << Range(image->dataFlash) << "\n";
  }
  return 0;
}

}  // namespace tavrin::cli
