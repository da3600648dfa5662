// CapView V2's decoders of outside bytes: frame reports of any layout placed into the frame
// assembly, and the window-message command blocks.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "capview2/acquisition.h"
#include "capview2/frame_assembly.h"
#include "platform/ipc/window_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::capview2;
  if (size < 6) return 0;
  // The first bytes choose the layout; the rest are reports of 65 bytes (the last one short).
  FrameLayout layout;
  layout.x = data[0];
  layout.y = data[1];
  layout.code = (data[2] & 1) ? 0xE7 : 0xE6;
  layout.wide = data[2] & 2;
  layout.self = data[2] & 4;
  layout.keys = data[3];
  layout.capture78 = data[2] & 32;
  static FrameAssembly a;
  static FrameStore store;
  static LineData lines;
  lines.lengthX = data[0] % 128;
  lines.lengthY = data[1] % 128;
  lines.keyCount = data[3] % 128;
  a.Arm(layout);
  for (size_t at = 4; at < size; at += 65) {
    const size_t n = size - at < 65 ? size - at : 65;
    a.Place(std::span<const uint8_t>(data + at, n), data[4] % 61);
    a.PlaceRow(std::span<const uint8_t>(data + at, n), data[at] & 0x7F, data[4] % 61);
    tavrin::link::Report r{};
    std::copy(data + at, data + at + n, r.begin());
    PlaceLineAnswer(lines, r, data[4] % 61, (data[2] & 64) ? 2 : 1, (data[2] & 128) ? 10 : 0, at == 4);
  }
  a.TakeInto(store, (data[2] & 8) ? 16 : (data[2] & 16) ? 8 : 0);
  tavrin::ipc::ParseCommand(std::vector<uint8_t>(data, data + size));
  return 0;
}
